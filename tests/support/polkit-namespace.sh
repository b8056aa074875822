#!/bin/bash
# Real polkit for one test, inside the mount, process and network namespaces that the caller made with
# `unshare -m -p -n -f --mount-proc` (everything started here ends with the namespace; the service's
# port, chosen outside, cannot be taken by another test in here): loopback, a private system
# bus at the default address (polkit's setuid authenticator ignores the address variable), polkitd,
# the actions folder bind-mounted from <work>/actions, and PAM's polkit-1 asking for a password that
# only "owner secret" passes (pam_exec handing it to a small check), with pam_permit for the account. Then the
# service runs as nobody from <work>/tarnwick with HOME <work>/home, and <work>/pty-pair.py plays
# each scenario of the owner's confirmation as nobody, writing <work>/home/result-<name>.json.
# The scenarios are pty-pair.py's, the existing ones by default; "no-policy" removes the policy first.
# A fake tailscale in <work>/bin is found on the PATH.
# Usage: polkit-namespace.sh <work> <support folder> [scenario...]
set -eu
work=$1
support=$2
shift 2
scenarios=${*:-answered wrong cancelled no-terminal no-policy}
ip link set lo up
mount --make-rprivate /
mount -t tmpfs -o mode=755 tmpfs /run/dbus
cp -a /etc/pam.d "$work/pam.d"
printf '#!/bin/sh\n[ "$(tr -d "\\000")" = "owner secret" ]\n' > "$work/check-password"
chmod 755 "$work/check-password"
printf 'auth required pam_exec.so expose_authtok quiet %s\naccount required pam_permit.so\npassword required pam_permit.so\nsession required pam_permit.so\n' \
  "$work/check-password" > "$work/pam.d/polkit-1"
mount --bind "$work/pam.d" /etc/pam.d
mount --bind "$work/actions" /usr/share/polkit-1/actions
dbus-daemon --system --fork --nopidfile
/usr/lib/polkit-1/polkitd --no-debug > "$work/polkitd.log" 2>&1 &
for _ in $(seq 100); do
  pkaction --action-id org.freedesktop.policykit.exec >/dev/null 2>&1 && break
  sleep 0.05
done
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME="$work/home" PATH="$work/bin:/usr/bin:/bin" "$@"; }
as_nobody "$work/tarnwick" serve > "$work/serve.out" 2> "$work/serve.err" &
for _ in $(seq 300); do
  grep -q "Tarnwick is running on" "$work/serve.out" 2>/dev/null && break
  sleep 0.05
done
for scenario in $scenarios; do
  if [ "$scenario" = no-policy ]; then
    # Without the policy polkit answers no, whatever is typed.
    rm -f "$work/actions/"*.policy
    sleep 1
    as_nobody python3 "$support/pty-pair.py" "$work/tarnwick" answered "$work/home/result-no-policy.json"
  else
    as_nobody python3 "$support/pty-pair.py" "$work/tarnwick" "$scenario" "$work/home/result-$scenario.json"
  fi
done
