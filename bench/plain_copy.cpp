// The floor a run of linesort is held against: a plain copy of a file,
// byte for byte, on threads that each copy a part at its own offsets,
// reading and writing through a block of 128 KiB, into a new file whose
// room is set aside first.  bench/run builds it and times it beside
// linesort and cat.
//
//   plain_copy IN OUT [THREADS]     (default 2 threads, at most 16)
//
// POSIX only, and for the bench alone: it stops at the first failure,
// and leaves OUT as it stands.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t BLOCK = size_t{128} * 1024;
constexpr int MAX_THREADS = 16;

struct part {
    int in;
    int out;
    off_t from;
    off_t to;
    int error;
};

char blocks[MAX_THREADS][BLOCK];
part parts[MAX_THREADS];

void *copy_part(void *argument)
{
    part *p = static_cast<part *>(argument);
    char *block = blocks[p - parts];
    for (off_t at = p->from; at < p->to;) {
        size_t want = p->to - at < static_cast<off_t>(BLOCK) ? static_cast<size_t>(p->to - at) : BLOCK;
        ssize_t got = pread(p->in, block, want, at);
        if (got <= 0) {
            p->error = got < 0 ? errno : EIO;
            return nullptr;
        }
        for (ssize_t put = 0; put < got;) {
            ssize_t n = pwrite(p->out, block + put, static_cast<size_t>(got - put), at + put);
            if (n <= 0) {
                p->error = n < 0 ? errno : EIO;
                return nullptr;
            }
            put += n;
        }
        at += got;
    }
    return nullptr;
}

int fail(const char *name, int error)
{
    fprintf(stderr, "plain_copy: %s: %s\n", name, strerror(error));
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: plain_copy IN OUT [THREADS]\n");
        return 2;
    }
    int threads = argc == 4 ? atoi(argv[3]) : 2;
    if (threads < 1 || threads > MAX_THREADS) {
        fprintf(stderr, "plain_copy: THREADS: from 1 to %d\n", MAX_THREADS);
        return 2;
    }
    int in = open(argv[1], O_RDONLY);
    struct stat facts;
    if (in < 0 || fstat(in, &facts) != 0)
        return fail(argv[1], errno);
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0)
        return fail(argv[2], errno);
    off_t size = facts.st_size;
    if (size > 0) {
        int error = posix_fallocate(out, 0, size);
        if (error != 0 && error != EOPNOTSUPP)
            return fail(argv[2], error);
    }
    // Parts start on block bounds, so that no page is written by two
    // threads; the last part takes the rest.
    off_t blocks_in_all = (size + static_cast<off_t>(BLOCK) - 1) / static_cast<off_t>(BLOCK);
    pthread_t ids[MAX_THREADS];
    for (int k = 0; k < threads; k++) {
        off_t from = blocks_in_all * k / threads * static_cast<off_t>(BLOCK);
        off_t to = k + 1 < threads ? blocks_in_all * (k + 1) / threads * static_cast<off_t>(BLOCK) : size;
        parts[k] = part{in, out, from < size ? from : size, to < size ? to : size, 0};
        int error = k > 0 ? pthread_create(&ids[k], nullptr, copy_part, &parts[k]) : 0;
        if (error != 0)
            return fail("pthread_create", error);
    }
    copy_part(&parts[0]);
    for (int k = 1; k < threads; k++)
        pthread_join(ids[k], nullptr);
    for (int k = 0; k < threads; k++) {
        if (parts[k].error != 0)
            return fail(argv[1], parts[k].error);
    }
    if (close(out) != 0)
        return fail(argv[2], errno);
    close(in);
    return 0;
}
