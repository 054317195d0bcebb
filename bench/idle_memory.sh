#!/usr/bin/env bash
# The resident memory of an idle running copy and of its plugin runtime, and the share of it that
# is pages of the shared libraries the core maps, grouped by family (gRPC, protobuf and abseil,
# TLS and crypto, the C++ runtime, ...): what loading a family only on first use could save at
# most. RSS counts a shared page in full, PSS divides it among the processes that map it.
#
#   bench/idle_memory.sh [BUILD_DIR] [SECONDS_IDLE]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
idle="${2:-5}"
program="$build/shell/quib-app/quib"
[ -x "$program" ] || { echo "build $program first" >&2; exit 2; }
source bench/running_copy.sh
start_copy
"$program" call models_get_settings '{}' >/dev/null
sleep "$idle"
runtime=$(pgrep -P "$app" -f plugin-runtime | head -1 || true)

rollup() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/smaps_rollup"; }
echo "core:    RSS $(rollup "$app" Rss) kB, PSS $(rollup "$app" Pss) kB, $(grep -c '\.so' "/proc/$app/maps" | tr -d ' ') library mappings"
[ -n "$runtime" ] && echo "runtime: RSS $(rollup "$runtime" Rss) kB, PSS $(rollup "$runtime" Pss) kB"

# Rss and Pss of each mapped file, summed by library family.
awk '
  /^[0-9a-f]+-[0-9a-f]+ / { file = ($6 ~ /\.so/) ? $6 : ($6 == "" ? "[anonymous]" : $6); next }
  $1 == "Rss:" { rss[file] += $2 }
  $1 == "Pss:" { pss[file] += $2 }
  END {
    for (f in rss) {
      n = f; sub(/.*\//, "", n)
      fam = "other libraries"
      if (f !~ /\.so/) fam = (f ~ /quib-app$/) ? "the program itself" : "heap, stacks, anonymous"
      else if (n ~ /^lib(grpc|gpr|upb|address_sorting|re2|cares)/) fam = "gRPC (grpc, gpr, upb, re2, c-ares)"
      else if (n ~ /^lib(protobuf|protoc|absl_)/) fam = "protobuf and abseil"
      else if (n ~ /^lib(ssl|crypto|gnutls|nettle|hogweed|gmp|p11-kit|tasn1|idn2|unistring|ngtcp2|nghttp|ssh|gssapi|krb5|k5crypto|ldap|lber|sasl|psl|brotli|zstd|rtmp)/) fam = "TLS, crypto and libcurl dependencies"
      else if (n ~ /^lib(curl|git2|archive|sqlite3|secret|glib|gio|gobject|gmodule|pcre|ffi|mount|blkid|selinux)/) fam = "curl, git, archive, sqlite, secret service"
      else if (n ~ /^lib(stdc\+\+|gcc_s|c\.|m\.|ld-linux|pthread|dl\.|rt\.)|^ld-linux/) fam = "C and C++ runtime"
      else if (n ~ /^lib(spdlog|fmt|boost)/) fam = "spdlog, fmt, boost"
      frss[fam] += rss[f]; fpss[fam] += pss[f]
    }
    printf "%-44s %9s %9s\n", "family", "RSS kB", "PSS kB"
    for (fam in frss) printf "%-44s %9d %9d\n", fam, frss[fam], fpss[fam] | "sort -k1"
  }' "/proc/$app/smaps"
