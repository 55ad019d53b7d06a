#!/usr/bin/env bash
# End-to-end: the update script at the start of the simulated terminal. A sandbox whose public
# folder holds "system.list", an application package (zip) and an OS package is started headless;
# the script's log and closing form appear on the screen and are confirmed through sim/keys, the
# terminal reboots once, and after the restart the application is installed, the OS package
# recorded, the script and the package files gone, and the script does not run again.
#   updates.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/e2e_lib.bash"
e2e_begin updates "$1" "$2"
mkdir -p "$root/data/public"
e2e_settings updates
python3 - "$root/data/public" <<'EOF'
import sys, zipfile
pub = sys.argv[1]
with zipfile.ZipFile(pub + "/new.aip", "w") as z:
    z.writestr("appinfo", "id=NEWAPP\ndesc=New app 1.2.3\nname=New app\nversion=01.12.2026\n")
    z.writestr("bin/newapp", "#!/bin/true\n")
with zipfile.ZipFile(pub + "/net.ipk", "w") as z:
    z.writestr("control", "Package: net-tools\n")
with open(pub + "/system.list", "w") as f:
    f.write("[ipkg-install]\nfile1=net.ipk\n[app0]\npackage=new.aip\n")
EOF

e2e_start_terminal 200

python3 - "$root" "$work/terminal.log" <<'EOF'
import os, sys, time
root, termlog = sys.argv[1], sys.argv[2]

def screen():
    try:
        return open(root + "/sim/screen.txt", encoding="utf-8").read()
    except OSError:
        return ""

def wait(pred, what, limit=60):
    end = time.time() + limit
    while time.time() < end:
        if pred():
            return
        time.sleep(0.1)
    sys.exit("timed out waiting for %s\n--- screen\n%s" % (what, screen()))

def key(code):
    with open(root + "/sim/keys", "w") as f:
        f.write("%d\n" % code)

wait(lambda: "FORM ОБНОВЛЕНИЕ ЗАВЕРШЕНО" in screen(), "the closing form of the script")
s = screen()
for line in ("СКРИПТ: /data/public/system.list", "УСПЕШНО установлен net.ipk", "УСПЕШНО установлен new.aip"):
    if line not in s:
        sys.exit("log line missing: %s\n%s" % (line, s))
key(13)
wait(lambda: "КАССА БУДЕТ ПЕРЕЗАГРУЖЕНА" in screen(), "the reboot notice")
key(13)
wait(lambda: "sim-terminal: reboot" in open(termlog, errors="replace").read(), "the reboot")
info = open(root + "/data/app/NEWAPP/appinfo").read()
assert "desc=New app 1.2.3" in info, info
assert open(root + "/sim/os_packages").read().startswith("net.ipk "), "OS package not recorded"
for gone in ("system.list", "new.aip", "net.ipk"):
    assert not os.path.exists(root + "/data/public/" + gone), gone
# After the restart the terminal goes on to its normal start; the script does not run again.
wait(lambda: "ОБНОВЛЕНИЕ ЗАВЕРШЕНО" not in screen() and "ИДЕТ ОБНОВЛЕНИЕ" not in screen(), "the normal start")
time.sleep(1)
log = open(root + "/sim/install.log").read().splitlines()
assert log == ["install 3 - /data/public/net.ipk 0", "install 1 - /data/public/new.aip 0"], log
print("updates e2e: ok")
EOF
rc=$?
if [ "$rc" != 0 ]; then
  echo "--- terminal output"; tail -n 40 "$work/terminal.log"
fi
exit "$rc"
