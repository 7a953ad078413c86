# Reads CTest's log of the rows it ran (Testing/Temporary/LastTest.log),
# one or more in the order they were run, and tells how each row ended:
# passed, failed, or skipped with its reason.  Where a row was run more
# than once (a retry), its last run counts.
#   awk -f tally.awk LOG...                the skipped rows' reasons,
#                                          grouped, with their counts
#                                          (-v heading=1: under a heading)
#   awk -v counts=1 -f tally.awk LOG...    "P passed, F failed, S skipped",
#                                          then the same groups
# A row is skipped when it passed by CTest's word ("Test Passed.", or
# "Test Pass Reason:" where its output matched the skip pattern) and
# says it skipped:
# a GoogleTest row prints "[  SKIPPED ]" with the reason on the line
# after "Skipped", a shell row exits 77 after "skipped: REASON" (the
# script's own rows: "skipped: ROW: REASON").

# A log that is not there (no row ran) counts as empty.
BEGIN {
    for (i = 1; i < ARGC; i++)
        if ((getline probe < ARGV[i]) < 0)
            ARGV[i] = "/dev/null"
        else
            close(ARGV[i])
}

# A row's log: "1/9 Test: NAME", its output between "Output:" and
# "<end of output>", then "Test Passed." or another word.
/^[0-9]+\/[0-9]+ Test: / {
    name = $0
    sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
    reason = ""; gtest_skip = 0; shell_skip = ""; all_passed = 0; after_skipped = 0
    next
}
/^Output:$/ { in_output = 1; next }
/^<end of output>$/ { in_output = 0; next }
in_output {
    if (after_skipped) { reason = $0; after_skipped = 0 }
    if ($0 ~ /: Skipped$/) after_skipped = 1
    if (index($0, "[  SKIPPED ] ") == 1) gtest_skip = 1
    if (index($0, "skipped: ") == 1) shell_skip = substr($0, 10)
    if (index($0, "every row passed") == 1) all_passed = 1
    next
}
/^Test / && !/^Test time/ && name != "" {
    if (!(name in result)) order[++rows] = name
    if ($0 != "Test Passed." && $0 != "Test Pass Reason:")
        result[name] = "failed"
    else if (gtest_skip || (shell_skip != "" && !all_passed)) {
        result[name] = "skipped"
        if (!gtest_skip) {
            # A script's row names itself first: "ROW: REASON".
            row = name
            sub(/^[^:]*:/, "", row)
            reason = shell_skip
            if (index(reason, row ": ") == 1)
                reason = substr(reason, length(row) + 3)
        }
        why[name] = reason == "" ? "no reason given" : reason
    } else
        result[name] = "passed"
    name = ""
}
END {
    for (i = 1; i <= rows; i++) {
        r = result[order[i]]
        tally[r]++
        if (r == "skipped") {
            w = why[order[i]]
            if (!(w in grouped)) reasons[++kinds] = w
            grouped[w]++
        }
    }
    if (heading && kinds > 0)
        print "Why rows were skipped:"
    if (counts)
        printf "%d passed, %d failed, %d skipped\n", tally["passed"], tally["failed"], tally["skipped"]
    # The most common reason first; equal counts as first met.
    for (k = 2; k <= kinds; k++)
        for (j = k; j > 1 && grouped[reasons[j]] > grouped[reasons[j - 1]]; j--) {
            w = reasons[j]; reasons[j] = reasons[j - 1]; reasons[j - 1] = w
        }
    for (k = 1; k <= kinds; k++)
        printf "%5d skipped: %s\n", grouped[reasons[k]], reasons[k]
}
