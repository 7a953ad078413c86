// The output rule: how an existing output is written, decided from what
// the system told of its name and of the file, and nothing else.
#ifndef LINESORT_OUTPUT_WAY_H
#define LINESORT_OUTPUT_WAY_H

#include "linesort/platform.h"

enum output_way {
    WAY_REPLACE,   // by a new file, renamed over it once complete
    WAY_IN_PLACE,  // overwritten and cut to size
    WAY_STREAM,    // as the bytes come
    WAY_REFUSE     // not at all
};

struct way_decision {
    output_way way;
    int refusal;  // where refused, the reason told for it; else 0
};

// The way an existing output is written.  A replacement is tried where
// the rule says WAY_REPLACE.
way_decision output_way_for(const output_target *found, const file_facts *facts);

// The way once a replacement was tried: where it could not be made so
// that it shows as the old file, or where the folder takes no new file,
// the old file is written in place; any other failure refuses it.
output_way output_way_after(replacement_result made);

#endif
