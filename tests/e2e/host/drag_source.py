#!/usr/bin/python3
"""A small program that offers files for dragging, as a file manager does."""

import os
import sys

# As bytes: a name need not be UTF-8, and Gdk reads the arguments as text when it starts.
paths = [os.fsencode(p) for p in sys.argv[1:]]
del sys.argv[1:]

import gi  # noqa: E402

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uris = [GLib.filename_to_uri(p, None) for p in paths]
window = Gtk.Window(title="drag-source")
window.move(1250, 100)
button = Gtk.Button(label="Fichiers")
button.set_size_request(200, 200)
button.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
button.drag_source_add_uri_targets()
button.connect("drag-data-get", lambda w, ctx, data, info, time: data.set_uris(uris))
window.add(button)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
