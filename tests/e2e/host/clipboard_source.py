#!/usr/bin/python3
"""Holds one text on the clipboard, as an editor does after "Copier", until it is ended.

Prints "ready" once it owns the clipboard and "served" each time a program has been given
the text, so a test knows that a paste has really arrived."""

import sys

from Xlib import X, Xatom, display
from Xlib.protocol import event

text = sys.argv[1].encode("utf-8", "surrogateescape")
d = display.Display()
window = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
clipboard = d.intern_atom("CLIPBOARD")
targets = d.intern_atom("TARGETS")
text_types = {d.intern_atom(name) for name in ("UTF8_STRING", "text/plain;charset=utf-8", "TEXT")}
text_types.add(Xatom.STRING)
window.set_selection_owner(clipboard, X.CurrentTime)
d.sync()
if d.get_selection_owner(clipboard) != window:
    sys.exit("could not own the clipboard")
print("ready", flush=True)

while True:
    e = d.next_event()
    if e.type == X.SelectionClear:
        break
    if e.type != X.SelectionRequest:
        continue
    prop = e.property or e.target
    if e.target == targets:
        e.requestor.change_property(prop, Xatom.ATOM, 32, [targets, *text_types])
    elif e.target in text_types:
        e.requestor.change_property(prop, e.target, 8, text)
    else:
        prop = X.NONE
    e.requestor.send_event(event.SelectionNotify(time=e.time, requestor=e.requestor,
                                                 selection=e.selection, target=e.target,
                                                 property=prop), event_mask=0)
    d.flush()
    if prop != X.NONE and e.target != targets:
        print("served", flush=True)
