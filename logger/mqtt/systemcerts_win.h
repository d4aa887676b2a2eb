#pragma once

#include <QByteArray>
#include <QString>

typedef struct ssl_ctx_st SSL_CTX;

// OpenSSL on Windows knows no system store of its own: what it calls the
// default paths is a folder fixed when it was built, which no Windows
// system fills. This is a client context that trusts the CAs of the Windows
// ROOT store (the ones certmgr and Group Policy manage), checks that the
// broker's certificate names host, and presents the client certificate and
// key when given. Null with *error set when the store or those files cannot
// be read. The caller owns the context.
SSL_CTX *windowsStoreTlsContext(const QByteArray &host, const QString &certFile,
                                const QString &keyFile, QString *error);
