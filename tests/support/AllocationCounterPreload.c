// An LD_PRELOAD library that counts heap allocations per thread, for tests that a whole
// process allocates nothing once it is running.
//
//   TILVAR_ALLOC_REPORT=FILE  where the report goes (required; without it nothing is written)
//   SIGUSR1                   marks the end of start-up; FILE.marked appears once taken
//   SIGUSR2                   writes the report (also written at normal exit)
//
// Counted: malloc, calloc, realloc, reallocarray, aligned_alloc, posix_memalign, memalign,
// valloc, pvalloc (operator new and the C library's own allocations reach these too). The
// report has one line per thread ("thread TID NAME before N after N"), a total line
// ("after N"), and the call stacks of the first distinct allocations after the mark, as
// "stack" lines followed by one "  MODULE(+OFFSET) [ADDRESS]" line per frame, so that a test
// can resolve them with addr2line. Everything in the signal handlers and the report writer is
// async-signal-safe or primed at load time.
#define _GNU_SOURCE
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>  // rename() only
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
extern void *__libc_valloc(size_t);

enum { kMaxThreads = 512, kMaxStacks = 16, kMaxFrames = 48, kPathMax = 1024 };

struct ThreadCount {
    _Atomic int tid;
    _Atomic long before;
    _Atomic long after;
};

struct Stack {
    _Atomic int ready;
    int tid;
    int depth;
    void *frames[kMaxFrames];
};

static struct ThreadCount g_threads[kMaxThreads];
static _Atomic int g_thread_count;
static _Atomic long g_overflow_after;  // threads beyond the table
static struct Stack g_stacks[kMaxStacks];
static _Atomic int g_stack_count;
static _Atomic int g_marked;
static char g_path[kPathMax];

static __thread int t_slot __attribute__((tls_model("initial-exec"))) = -1;
static __thread int t_inside __attribute__((tls_model("initial-exec")));

static int gettid_(void) {
    return (int)syscall(SYS_gettid);
}

// The caller's frames, whether an allocation from the same place was seen already: a loop that
// allocates once per pass shows up once.
static int sameStack(const struct Stack *s, void *const *frames, int depth) {
    if (s->depth != depth) return 0;
    for (int i = 0; i < depth; ++i)
        if (s->frames[i] != frames[i]) return 0;
    return 1;
}

static void recordStack(int tid) {
    void *frames[kMaxFrames];
    const int depth = backtrace(frames, kMaxFrames);
    const int n = atomic_load(&g_stack_count);
    for (int i = 0; i < n && i < kMaxStacks; ++i)
        if (atomic_load(&g_stacks[i].ready) && sameStack(&g_stacks[i], frames, depth)) return;
    const int slot = atomic_fetch_add(&g_stack_count, 1);
    if (slot >= kMaxStacks) return;
    struct Stack *s = &g_stacks[slot];
    s->tid = tid;
    s->depth = depth;
    memcpy(s->frames, frames, sizeof(void *) * (size_t)depth);
    atomic_store(&s->ready, 1);
}

static void count(void) {
    if (t_inside) return;  // the shim's own work (backtrace) is not the process's
    t_inside = 1;
    if (t_slot < 0) {
        const int slot = atomic_fetch_add(&g_thread_count, 1);
        if (slot < kMaxThreads) {
            atomic_store(&g_threads[slot].tid, gettid_());
            t_slot = slot;
        } else {
            t_slot = kMaxThreads;
        }
    }
    const int marked = atomic_load(&g_marked);
    if (t_slot < kMaxThreads) {
        atomic_fetch_add(marked ? &g_threads[t_slot].after : &g_threads[t_slot].before, 1);
    } else if (marked) {
        atomic_fetch_add(&g_overflow_after, 1);
    }
    if (marked) recordStack(gettid_());
    t_inside = 0;
}

void *malloc(size_t n) {
    count();
    return __libc_malloc(n);
}

void *calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t n) {
    count();
    return __libc_realloc(p, n);
}

void *reallocarray(void *p, size_t n, size_t size) {
    if (size != 0 && n > SIZE_MAX / size) {
        errno = ENOMEM;
        return NULL;
    }
    count();
    return __libc_realloc(p, n * size);
}

void *memalign(size_t align, size_t n) {
    count();
    return __libc_memalign(align, n);
}

void *aligned_alloc(size_t align, size_t n) {
    count();
    return __libc_memalign(align, n);
}

int posix_memalign(void **out, size_t align, size_t n) {
    if (align < sizeof(void *) || (align & (align - 1)) != 0) return EINVAL;
    count();
    void *p = __libc_memalign(align, n);
    if (p == NULL) return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(size_t n) {
    count();
    return __libc_valloc(n);
}

void *pvalloc(size_t n) {
    count();
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return __libc_valloc((n + page - 1) / page * page);
}

// Report writing: no stdio, no allocation.

struct Out {
    int fd;
    char buf[512];
    size_t len;
};

static void flush(struct Out *o) {
    size_t done = 0;
    while (done < o->len) {
        const ssize_t w = write(o->fd, o->buf + done, o->len - done);
        if (w <= 0) break;
        done += (size_t)w;
    }
    o->len = 0;
}

static void put(struct Out *o, const char *s) {
    for (; *s != '\0'; ++s) {
        if (o->len == sizeof o->buf) flush(o);
        o->buf[o->len++] = *s;
    }
}

static void putLong(struct Out *o, long v) {
    char digits[24];
    int n = 0;
    unsigned long u = v < 0 ? (unsigned long)-v : (unsigned long)v;
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    char text[26];
    int k = 0;
    if (v < 0) text[k++] = '-';
    while (n > 0) text[k++] = digits[--n];
    text[k] = '\0';
    put(o, text);
}

// The thread's name from /proc, without spaces, "-" when gone.
static void putThreadName(struct Out *o, int tid) {
    char path[64] = "/proc/self/task/";
    struct Out tmp = {.fd = -1, .len = 0};
    putLong(&tmp, tid);
    tmp.buf[tmp.len] = '\0';
    strcat(path, tmp.buf);
    strcat(path, "/comm");
    char name[32];
    ssize_t n = -1;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        n = read(fd, name, sizeof name - 1);
        close(fd);
    }
    if (n <= 0) {
        put(o, "-");
        return;
    }
    name[n] = '\0';
    for (ssize_t i = 0; i < n; ++i)
        if (name[i] == '\n' || name[i] == ' ') name[i] = i + 1 == n ? '\0' : '_';
    put(o, name);
}

static void writeReport(void) {
    if (g_path[0] == '\0') return;
    const int saved_errno = errno;
    char tmp_path[kPathMax + 8];
    strcpy(tmp_path, g_path);
    strcat(tmp_path, ".tmp");
    struct Out o = {.fd = open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (o.fd < 0) {
        errno = saved_errno;
        return;
    }
    long after = atomic_load(&g_overflow_after);
    put(&o, "marked ");
    putLong(&o, atomic_load(&g_marked));
    put(&o, "\n");
    const int threads = atomic_load(&g_thread_count);
    for (int i = 0; i < threads && i < kMaxThreads; ++i) {
        const int tid = atomic_load(&g_threads[i].tid);
        put(&o, "thread ");
        putLong(&o, tid);
        put(&o, " ");
        putThreadName(&o, tid);
        put(&o, " before ");
        putLong(&o, atomic_load(&g_threads[i].before));
        put(&o, " after ");
        putLong(&o, atomic_load(&g_threads[i].after));
        put(&o, "\n");
        after += atomic_load(&g_threads[i].after);
    }
    put(&o, "after ");
    putLong(&o, after);
    put(&o, "\n");
    const int stacks = atomic_load(&g_stack_count);
    for (int i = 0; i < stacks && i < kMaxStacks; ++i) {
        const struct Stack *s = &g_stacks[i];
        if (!atomic_load(&s->ready)) continue;
        put(&o, "stack thread ");
        putLong(&o, s->tid);
        put(&o, "\n");
        flush(&o);
        // Skips the shim's own two frames (recordStack, count).
        const int skip = s->depth > 2 ? 2 : 0;
        for (int f = skip; f < s->depth; ++f) {
            put(&o, "  ");
            flush(&o);
            backtrace_symbols_fd((void *const *)&s->frames[f], 1, o.fd);
        }
    }
    put(&o, "end\n");
    flush(&o);
    close(o.fd);
    rename(tmp_path, g_path);
    errno = saved_errno;
}

static void onMark(int sig) {
    (void)sig;
    const int saved_errno = errno;
    atomic_store(&g_marked, 1);
    if (g_path[0] != '\0') {
        char path[kPathMax + 8];
        strcpy(path, g_path);
        strcat(path, ".marked");
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    errno = saved_errno;
}

static void onReport(int sig) {
    (void)sig;
    writeReport();
}

__attribute__((constructor)) static void start(void) {
    const char *path = getenv("TILVAR_ALLOC_REPORT");
    if (path == NULL || *path == '\0' || strlen(path) >= kPathMax) return;
    strcpy(g_path, path);
    // backtrace() loads the unwinder on first use, which allocates: done now, not counted.
    t_inside = 1;
    void *frames[4];
    (void)backtrace(frames, 4);
    t_inside = 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onMark;
    sigaction(SIGUSR1, &sa, NULL);
    sa.sa_handler = onReport;
    sigaction(SIGUSR2, &sa, NULL);
}

__attribute__((destructor)) static void finish(void) {
    writeReport();
}
