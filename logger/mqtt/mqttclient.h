#pragma once

#include "logger/core/eventlevel.h"
#include "logger/core/health.h"
#include "logger/mqtt/core/mqttconfig.h"
#include "logger/mqtt/core/mqttoutbox.h"
#include "logger/mqtt/core/mqttretained.h"
#include "logger/mqtt/mqttconnection.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>

// The broker's side of the logger on the MQTT thread: one connection, the
// outbox that sends the spooled readings over it, and the retained state
// and discovery, put together. Each part keeps its own job; this only
// hands each event to the parts it concerns, in order.
class MqttClient : public QObject
{
    Q_OBJECT
public:
    MqttClient(const MqttConfig &config, std::shared_ptr<MqttShared> shared,
               QObject *parent = nullptr);
    ~MqttClient() override;

    void setModules(const QList<int> &addresses) { m_retained.setModules(addresses); }
    // Opens the spool at spoolPath; connecting starts with connectNow().
    bool openSpool(const QString &spoolPath, QString *error);
    void connectNow();
    // Waits (at most about 2 s) for the broker to acknowledge what is in
    // flight, says goodbye (retained "offline") and disconnects; everything
    // not acknowledged stays in the spool.
    void stop();

    // Readings already in the spool, to be sent when they can.
    void noteReadings(const QList<LoggedReading> &readings);
    void setAnswering(int address, bool answering);
    // The bus's health, for the retained health topic; the spool's depth is
    // filled in here.
    void setHealth(const BusHealth &health);

    qint64 waiting() const { return m_outbox.waiting(); }

signals:
    void logLine(const QString &line, EventLevel level);
    void connectedChanged(bool connected);

private:
    DiscoverySetup discoverySetup() const;
    void onUp();
    void onPublished(int mid);
    void pump();
    void onHousekeeping();

    MqttConfig m_config;
    std::shared_ptr<MqttShared> m_shared;
    MqttConnection m_connection;
    MqttOutbox m_outbox;
    MqttRetained m_retained;
    std::optional<BusHealth> m_health;
    QTimer m_housekeeping;
    QElapsedTimer m_clock;
};
