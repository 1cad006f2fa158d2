"""A stand-in for the desktop's file-chooser and URI portals on the session
bus, so that tests can answer the application's native save dialog and see
the addresses it opens. GTK uses it when GTK_USE_PORTAL=1.

Usage: python fake_portal.py <state folder>
  <state>/calls.jsonl   one JSON line per portal call (appended)
  <state>/answer.json   {"path": "/abs/file" | null}  read at each SaveFile
  <state>/hold          while this file exists, SaveFile answers wait
  <state>/ready         written once the bus name is owned
"""
import json
import sys
from pathlib import Path

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="SaveFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.OpenURI">
    <method name="OpenURI">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="uri" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

state = Path(sys.argv[1])
node = Gio.DBusNodeInfo.new_for_xml(XML)


def record(entry):
    with open(state / "calls.jsonl", "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def request_path(sender, options):
    token = options.get("handle_token", "t")
    return f"/org/freedesktop/portal/desktop/request/{sender[1:].replace('.', '_')}/{token}"


def respond(conn, sender, path, code, results):
    # Sent to the caller only, as the desktop's portal does (GTK adds no match rule).
    conn.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                     GLib.Variant("(ua{sv})", (code, results)))


def on_call(conn, sender, path, iface, method, params, invocation):
    try:
        handle_call(conn, sender, method, params, invocation)
    except Exception:
        import traceback
        traceback.print_exc()


def handle_call(conn, sender, method, params, invocation):
    parent, arg, options = params.unpack()
    handle = request_path(sender, options)
    invocation.return_value(GLib.Variant("(o)", (handle,)))
    if method == "OpenURI":
        record({"method": method, "uri": arg})
        GLib.idle_add(lambda: respond(conn, sender, handle, 0, {}) and False)
        return
    record({"method": method, "title": arg, "options": {k: v for k, v in options.items() if k != "handle_token"}})

    def answer():
        if (state / "hold").exists():
            return True
        chosen = json.loads((state / "answer.json").read_text()).get("path")
        if chosen is None:
            respond(conn, sender, handle, 1, {})
        else:
            respond(conn, sender, handle, 0, {"uris": GLib.Variant("as", [Gio.File.new_for_path(chosen).get_uri()])})
        return False

    GLib.timeout_add(20, answer)


def on_get(conn, sender, path, iface, prop):
    return GLib.Variant("u", 3)


def on_bus(conn, name):
    for iface in node.interfaces:
        conn.register_object("/org/freedesktop/portal/desktop", iface, on_call, on_get, None)


def on_name(conn, name):
    (state / "ready").write_text("ready")


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *a: sys.exit(1))
GLib.MainLoop().run()
