# Sourced by tools/fuzz-smoke and tools/fuzz-campaign.

# fuzz_seed_paths NAME: the files and folders fuzz/NAME.seeds lists, one per
# line (blank lines and "#" comments skipped).
fuzz_seed_paths() {
  [ -f "fuzz/$1.seeds" ] || return 0
  local line p
  while IFS= read -r line; do
    [ -z "$line" ] && continue
    case "$line" in \#*) continue ;; esac
    for p in $line; do echo "$p"; done
  done <"fuzz/$1.seeds"
}

# fuzz_copy_seeds NAME DIR [LIMIT]: copies the seeds of NAME under 1 MB
# into DIR, at most LIMIT files from each folder.
fuzz_copy_seeds() {
  local p limit=${3:-1000000}
  while IFS= read -r p; do
    if [ -d "$p" ]; then
      find "$p" -type f -size -1048576c -print0 | sort -z | head -z -n "$limit" | xargs -0 -r cp -t "$2" 2>/dev/null || true
    elif [ -f "$p" ]; then
      cp "$p" "$2/" 2>/dev/null || true
    fi
  done < <(fuzz_seed_paths "$1")
}

# fuzz_dict NAME: the -dict= option of NAME's dictionary (the decoders share
# their format's), or nothing.
fuzz_dict() {
  local d
  for d in "fuzz/$1.dict" "fuzz/${1#decoder_}.dict"; do
    if [ -f "$d" ]; then echo "-dict=$d"; return; fi
  done
}

# Leaks are errors; a huge allocation the code handles gives null.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
