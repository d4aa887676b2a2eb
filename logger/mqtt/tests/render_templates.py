#!/usr/bin/python3
"""Renders the templates of Home Assistant discovery configs as Home Assistant
would: value_json is the state topic's payload parsed as JSON.

Reads {"configs": {topic: payload}, "states": {topic: payload}} on standard
input and prints, for each config topic, its unit, the rendered value, the
value the retained state holds for that entity in that unit (found from what
the entity is, not from its template), each rendered availability, and what
Home Assistant would refuse about the config."""
import datetime
import json
import re
import sys

import jinja2

# A module's state: the reading's field for each unit.
UNIT_FIELDS = {"V": "voltage_V", "mA": "current_mA", "W": "power_W",
               "Wh": "energy_total_Wh", "Ah": "charge_total_Ah"}
# The health: a module's entry's field for each diagnostic.
MODULE_DIAGNOSTICS = {"good": "good", "bad": "bad", "missed": "missed", "last_seen": "time"}

# From Home Assistant's sensor documentation: the units each device class
# takes, and the state classes where a class allows only some.
DEVICE_CLASS_UNITS = {
    "voltage": {"V", "mV", "µV", "kV", "MV"},
    "current": {"A", "mA"},
    "power": {"mW", "W", "kW", "MW", "GW", "TW"},
    "energy": {"mWh", "Wh", "kWh", "MWh", "GWh", "TWh", "MJ", "GJ", "cal", "kcal", "Mcal", "Gcal"},
    "duration": {"d", "h", "min", "s", "ms"},
    "timestamp": {None},
}
DEVICE_CLASS_STATE_CLASSES = {
    "energy": {"total", "total_increasing"},
    "timestamp": {None},
}
STATE_CLASSES = {None, "measurement", "total", "total_increasing"}


def problems(component, config):
    found = []
    if not config.get("unique_id"):
        found.append("no unique_id")
    category = config.get("entity_category")
    if category not in (None, "diagnostic", "config"):
        found.append("entity_category " + str(category))
    if component == "sensor" and category == "config":
        found.append("a sensor cannot be a config entity")
    if component != "sensor":
        return found
    device_class = config.get("device_class")
    unit = config.get("unit_of_measurement")
    state_class = config.get("state_class")
    if state_class not in STATE_CLASSES:
        found.append("state_class " + str(state_class))
    if device_class in DEVICE_CLASS_UNITS and unit not in DEVICE_CLASS_UNITS[device_class]:
        found.append("unit %s for device class %s" % (unit, device_class))
    if device_class in DEVICE_CLASS_STATE_CLASSES and \
            state_class not in DEVICE_CLASS_STATE_CLASSES[device_class]:
        found.append("state class %s for device class %s" % (state_class, device_class))
    return found


def expected_value(topic, config, state):
    """What the retained state says this entity's value is."""
    object_id = topic.split("/")[-2]
    unit = config.get("unit_of_measurement")
    if "reading" in state:
        reading = state.get("reading")
        return reading.get(UNIT_FIELDS[unit]) if reading else None
    m = re.fullmatch(r"m(\d+)_(\w+)", object_id)
    if m:
        for module in state["modules"]:
            if module["address"] == int(m.group(1)):
                return module.get(MODULE_DIAGNOSTICS[m.group(2)])
        return None
    return {"port": "ON" if state["port"]["open"] else "OFF",
            "cycle": state.get("cycle_ms"),
            "spool": state.get("spool_readings")}[object_id]


env = jinja2.Environment(undefined=jinja2.StrictUndefined)
data = json.load(sys.stdin)
out = {}
for topic, payload in data["configs"].items():
    config = json.loads(payload)
    state = json.loads(data["states"][config["state_topic"]])
    rendered = env.from_string(config["value_template"]).render(value_json=state)
    expected = expected_value(topic, config, state)
    found = problems(topic.split("/")[1], config)
    if config.get("device_class") == "timestamp" and rendered != "None":
        try:
            if datetime.datetime.fromisoformat(rendered).tzinfo is None:
                found.append("a timestamp without its offset")
        except ValueError:
            found.append("not a timestamp: " + rendered)
    availability = []
    for a in config.get("availability", [{"topic": config.get("availability_topic")}]):
        if "value_template" in a:
            topic_state = json.loads(data["states"][a["topic"]])
            availability.append(env.from_string(a["value_template"]).render(value_json=topic_state))
        else:
            availability.append(data["states"].get(a["topic"]))
    out[topic] = {
        "unit": config.get("unit_of_measurement"),
        "rendered": rendered,
        "expected": expected,
        "availability": availability,
        "problems": found,
        "diagnostic": config.get("entity_category") == "diagnostic",
        "enabled": config.get("enabled_by_default", True),
    }
json.dump(out, sys.stdout)
