# Sourced by the benchmark scripts. best COMMAND...: runs the command three
# times and prints "$name" with the best wall time in seconds; fails when the
# command does.
best() {
    b=""
    for i in 1 2 3; do
        s=$(date +%s.%N)
        "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
        e=$(date +%s.%N)
        t=$(echo "$e - $s" | bc)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi
    done
    printf '%-16s %6.3f s\n' "$name" "$b"
}
