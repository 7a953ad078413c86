// The record table of one run, the scanner that fills it from the
// input's bytes, and the first pass that reads those bytes.
#ifndef LINESORT_LINE_INDEX_H
#define LINESORT_LINE_INDEX_H

#include <cstddef>
#include <cstdint>

struct input_file;
struct pass_settings;

// Records beyond this many are not sorted.
constexpr int MAX_RECORDS = 1000;

// A record is one whole line: every byte up to and including its newline,
// or the bytes after the last newline when the input ends without one.
// Its length, the key it is sorted by, counts a CR LF line end as one
// character.  Records follow each other without a gap: record k's bytes
// run from its start to the next one's, the last one's to end.
struct line_index {
    int32_t count;
    int64_t start[MAX_RECORDS];   // offset of the record's first byte
    int64_t length[MAX_RECORDS];  // its length
    int64_t end;                  // offset just past the last record
    bool unterminated_last;       // the last record has no newline
};

// The bytes of record k, its line end included.
inline int64_t record_size(const line_index *index, int32_t k)
{
    return (k + 1 < index->count ? index->start[k + 1] : index->end) - index->start[k];
}

// For a piece of a record that ends in the record's newline, the number
// of bytes by which its line end exceeds one character: 1 for CR LF,
// 0 for LF.  before is the record's byte just before the piece, 0 when
// the piece starts the record.
inline int64_t line_end_extra(const char *piece, int64_t size, char before)
{
    char prev = size > 1 ? piece[size - 2] : before;
    return prev == '\r' ? 1 : 0;
}

// The scanner: the input's bytes in, records out, whatever pieces the
// bytes come in.  Where they come from is the readers' business.
struct line_scan {
    int64_t offset;        // just past the bytes scanned so far
    int64_t record_start;  // of the record not yet ended
    char before;           // its last byte scanned, 0 while it has none
};

// Starts an empty index, to be filled from offset 0.
void scan_start(line_index *index, line_scan *scan);

// Scans the size bytes that follow those scanned before, adding a record
// for each newline until MAX_RECORDS are indexed; the bytes taken: all of
// them, or those up to and including the end of record MAX_RECORDS.
size_t scan_bytes(line_index *index, line_scan *scan, const char *bytes, size_t size);

// The input ends where the scan stands: bytes after its last newline are
// one more record, a last line without a newline.
void scan_finish(line_index *index, const line_scan *scan);

enum index_result {
    INDEX_OK,         // the whole input is indexed
    INDEX_TRUNCATED,  // MAX_RECORDS indexed and more input follows
    INDEX_READ_ERROR, // reading failed
    INDEX_COPY_ERROR, // making or writing the copy of a stream failed
    INDEX_END_UNTOLD  // a stream gave nothing, and the system does not tell whether it has ended
};

struct index_outcome {
    index_result result;
    int error;  // the system's reason, where reading or copying failed
};

// Reads the input from its beginning to its end, or to the end of
// record MAX_RECORDS and one byte further to tell whether more follows
// (on threads, at most a block a thread further), and fills the index.  The input's block keeps the last bytes read.
// A stream is copied as it is read, and read from the copy after.
index_outcome build_line_index(input_file *input, line_index *index, const pass_settings *settings);

#endif
