"""The tray icon where a status-notifier host runs: on a private session bus
with a stand-in watcher, the window under xvfb-run registers an indicator
item; after Start its title is the running tip and its status is active, and
SIGTERM ends the program through the exit path."""
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import velmora_harness as h

try:
    from gi.repository import Gio, GLib
except ImportError:  # pragma: no cover
    Gio = None

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class Watcher:
    """Owns org.kde.StatusNotifierWatcher and remembers the items."""

    def __init__(self, address):
        self.items = []
        self.loop = GLib.MainLoop()
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.bus.register_object("/StatusNotifierWatcher", info, self.on_call, self.on_property, None)
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "RequestName", GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)),
                                   None, Gio.DBusCallFlags.NONE, 2000, None)
        assert reply.unpack()[0] == 1, reply
        self.thread = threading.Thread(target=self.loop.run, daemon=True)
        self.thread.start()

    def on_call(self, bus, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            item = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
            self.items.append(item)
        invocation.return_value(None)

    def on_property(self, bus, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", ["%s%s" % i for i in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def item_properties(self):
        service, path = self.items[-1]
        reply = self.bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "GetAll",
                                   GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None,
                                   Gio.DBusCallFlags.NONE, 2000, None)
        return reply.unpack()[0]

    def close(self):
        self.loop.quit()


def main():
    args = h.parse_args()
    for tool in ("xvfb-run", "dbus-daemon"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed")
            return 0
    if Gio is None:
        print("SKIP: python3-gi is not installed")
        return 0
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE)
    watcher = None
    try:
        address = bus.stdout.readline().decode().strip()
        watcher = Watcher(address)
        rtmp_port = h.free_port()
        with h.Velmora(args.velmora) as v:
            v.log = None
            config = h.with_service_ports(
                "<config><rtmp><port>%d</port></rtmp><ims><enable>false</enable></ims>"
                "<rtc><enable>false</enable></rtc></config>" % rtmp_port, v.service_ports())
            with open(os.path.join(v.dir, "config.xml"), "w") as f:
                f.write(config)
            state_path = os.path.join(v.dir, "gui-state.json")
            suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan_gtk.supp")
            env = dict(os.environ, VELMORA_LOG_STDERR="1", VELMORA_GUI_TEST=state_path, NO_AT_BRIDGE="1",
                       DBUS_SESSION_BUS_ADDRESS=address,
                       LSAN_OPTIONS="suppressions=%s:print_suppressions=0" % suppressions)
            log = open(os.path.join(v.dir, "stderr.txt"), "wb")
            proc = subprocess.Popen(["xvfb-run", "-a", v.binary], cwd=v.dir, stdout=log, stderr=subprocess.STDOUT,
                                    env=env, start_new_session=True)
            try:
                state = None
                deadline = time.time() + 40
                while time.time() < deadline:
                    assert proc.poll() is None, "velmora ended early"
                    try:
                        with open(state_path, encoding="utf-8") as f:
                            state = json.load(f)
                    except (OSError, ValueError):
                        state = None
                    if state and state["step"] == "log":
                        break
                    time.sleep(0.1)
                assert state and state["step"] == "log", state
                assert state["tray_kind"] == "indicator", state["tray_kind"]
                assert watcher.items, "no item registered with the watcher"
                props = watcher.item_properties()
                assert props["Status"] == "Active", props
                assert props["Title"] == "服务器 Velmora (运行)", props
                assert props["IconName"] in ("velmora-tray-0", "velmora-tray-1"), props
                assert os.path.exists(os.path.join(v.dir, "tmp", "velmora-tray-1.png"))
                os.kill(state["pid"], signal.SIGTERM)
                code = proc.wait(timeout=20)
                out = open(os.path.join(v.dir, "stderr.txt"), "rb").read().decode("utf-8", "replace")
                assert code == 0, f"exit {code}: {out[-3000:]}"
                assert "destroy rtmp service..." in out, out[-2000:]
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
                log.close()
    finally:
        if watcher:
            watcher.close()
        bus.kill()
        bus.wait()
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
