#!/usr/bin/python3
"""Renders the templates of Home Assistant discovery configs as Home Assistant
would: value_json is the state topic's payload parsed as JSON.

Reads {"configs": {topic: payload}, "states": {topic: payload}} on standard
input and prints, for each config topic, its unit, the rendered value, the
value the state's reading holds in that unit, and each rendered
availability."""
import json
import sys

import jinja2

UNIT_FIELDS = {"V": "voltage_V", "mA": "current_mA", "W": "power_W"}

env = jinja2.Environment(undefined=jinja2.StrictUndefined)
data = json.load(sys.stdin)
out = {}
for topic, payload in data["configs"].items():
    config = json.loads(payload)
    state = json.loads(data["states"][config["state_topic"]])
    rendered = env.from_string(config["value_template"]).render(value_json=state)
    unit = config.get("unit_of_measurement")
    reading = state.get("reading")
    expected = reading[UNIT_FIELDS[unit]] if unit and reading else None
    availability = []
    for a in config.get("availability", [{"topic": config.get("availability_topic")}]):
        if "value_template" in a:
            topic_state = json.loads(data["states"][a["topic"]])
            availability.append(env.from_string(a["value_template"]).render(value_json=topic_state))
        else:
            availability.append(data["states"].get(a["topic"]))
    out[topic] = {
        "unit": unit,
        "rendered": rendered,
        "expected": expected,
        "availability": availability,
    }
json.dump(out, sys.stdout)
