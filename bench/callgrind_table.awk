# Tabulates the dumps of ring_count run under callgrind: instructions per
# sample, one row per input count and block length, one column per variant.
# Usage: awk -f callgrind_table.awk DIR/count.*   (any order of files)
BEGIN {
  column_count = split("shipped plain compiler sse2 avx2 avx512 convert floor", columns, " ")
}
/^desc: Trigger: Client Request: variant=/ {
  for (f = 5; f <= NF; ++f) {
    split($f, pair, "=")
    field[pair[1]] = pair[2]
  }
  next
}
/^summary: / {
  if (!("variant" in field)) next
  row = field["inputs"] * 100000 + field["block"]
  if (!(row in seen_row)) { seen_row[row] = 1; rows[++row_count] = row }
  count[row, field["variant"]] = $2 / field["samples"]
  measured[field["variant"]] = 1
  delete field
}
END {
  # Rows by input count, then block length.
  for (i = 2; i <= row_count; ++i)
    for (j = i; j > 1 && rows[j - 1] > rows[j]; --j) { t = rows[j]; rows[j] = rows[j - 1]; rows[j - 1] = t }
  header = "  N  block"
  for (c = 1; c <= column_count; ++c)
    if (columns[c] in measured) header = header sprintf("%10s", columns[c])
  print header
  for (r = 1; r <= row_count; ++r) {
    line = sprintf("%3d %6d", int(rows[r] / 100000), rows[r] % 100000)
    for (c = 1; c <= column_count; ++c) {
      if (!(columns[c] in measured)) continue
      key = rows[r] SUBSEP columns[c]
      line = line ((key in count) ? sprintf("%10.2f", count[key]) : sprintf("%10s", "-"))
    }
    print line
  }
}
