#!/usr/bin/python3
# What a screen reader on this desktop finds in the program's window: walks the AT-SPI tree of the
# application named by the first argument and prints, as one JSON object, every check box (name,
# description, checked, what it contains) and every push button (name, focusable, whether it lies
# inside a check box). Waits up to the second argument in seconds for the check boxes to appear.
import json
import sys
import time

import pyatspi

APP = sys.argv[1] if len(sys.argv) > 1 else "ovelindns"
WAIT = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
LIMIT = 5000  # nodes walked at most


def walk(root):
    boxes, buttons, seen = [], [], 0
    stack = [(root, None)]
    while stack and seen < LIMIT:
        node, box = stack.pop()
        seen += 1
        try:
            role = node.getRoleName()
            states = node.getState()
            name = node.name or ""
            description = node.description or ""
            children = [node.getChildAtIndex(i) for i in range(node.childCount)]
        except Exception:  # a node that went away while walking
            continue
        inner = box
        if role == "check box":
            inner = {
                "name": name,
                "description": description,
                "checked": states.contains(pyatspi.STATE_CHECKED),
                "focusable": states.contains(pyatspi.STATE_FOCUSABLE),
                "inside": [],
            }
            if box is not None:
                box["inside"].append(role)
            boxes.append(inner)
        elif box is not None:
            box["inside"].append(role)
        if role == "push button":
            buttons.append({
                "name": name,
                "focusable": states.contains(pyatspi.STATE_FOCUSABLE),
                "inCheckBox": box is not None,
            })
        for c in reversed(children):
            if c is not None:
                stack.append((c, inner))
    return boxes, buttons


def main():
    end = time.monotonic() + WAIT
    result = {"apps": [], "checkBoxes": [], "buttons": []}
    while True:
        desktop = pyatspi.Registry.getDesktop(0)
        apps = [desktop.getChildAtIndex(i) for i in range(desktop.childCount)]
        result["apps"] = [a.name for a in apps if a is not None]
        for app in apps:
            if app is None or (app.name or "").lower() != APP.lower():
                continue
            boxes, buttons = walk(app)
            if boxes:
                result["checkBoxes"], result["buttons"] = boxes, buttons
                print(json.dumps(result))
                return 0
        if time.monotonic() > end:
            print(json.dumps(result))
            return 1
        time.sleep(0.5)


sys.exit(main())
