// The blocks that the passes' shares read through.
#include "linesort/shares.h"

char share_blocks[MAX_SHARES][INPUT_BLOCK_SIZE];
