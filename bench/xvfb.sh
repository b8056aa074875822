# Sourced by the benchmarks that need an X display, after $work (a temporary folder the caller
# removes) and a trap that kills $xvfb: starts Xvfb at 1920x1080 on a display it picks itself, which
# writes its number once it accepts connections, and sets $display to ":N".
Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
display=":$(head -n1 "$work/display")"
