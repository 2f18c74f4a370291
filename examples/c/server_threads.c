/* An example server that serves several callers at once. One registration
 * serves one caller at a time, so each of N threads registers on its own
 * and serves one caller after another, as server.c does with one. The
 * function, Z_PAUSE, waits MS milliseconds (at most 10000: it stands for
 * real work) and answers INSIDE, how many calls were being served when it
 * began, itself included.
 *
 *   example-server-threads -D DESTINATION [--threads N]     (N: 1 to 64, default 4)
 *
 * SIGINT or SIGTERM stops it: the signal handler cancels every connection
 * of the process with NymCancel(0), which is safe in a signal handler, so
 * a thread waiting for a call returns from NymDispatch at once; a thread
 * still registering sees the stop through its wait check. The threads end,
 * and the program exits with status 0. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "nym.h"

#define MAX_THREADS 64
#define MAX_PAUSE_MS 10000

static char **g_argv;
static atomic_int g_stopping;
static atomic_int g_inside;

/* The last error of this thread, on stderr. */
static void report(const char *what) {
    ErrorInfo info;
    NymLastError(&info);
    fprintf(stderr, "%s failed: %s (%s)\n", what, info.message, info.key);
}

static void on_stop_signal(int number) {
    (void)number;
    atomic_store(&g_stopping, 1);
    NymCancel(0);
}

/* Asked by the library while a thread's operation waits: a registration
 * that is trying again gives up once the server stops. */
static int32_t stopping(void *context) {
    (void)context;
    return atomic_load(&g_stopping);
}

static int32_t pause_call(ConnectionHandle handle) {
    char ms_text[16] = "";
    ParameterEntry importing[] = {{"MS", 2, NYM_TYPE_CHAR, sizeof ms_text - 1, ms_text},
                                  {NULL, 0, 0, 0, NULL}};
    if (NymGetData(handle, importing, NULL) != 0) return 1;
    const int inside = atomic_fetch_add(&g_inside, 1) + 1;
    long ms = strtol(ms_text, NULL, 10);
    if (ms < 0) ms = 0;
    if (ms > MAX_PAUSE_MS) ms = MAX_PAUSE_MS;
    const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
    atomic_fetch_sub(&g_inside, 1);
    char text[16];
    snprintf(text, sizeof text, "%d", inside);
    ParameterEntry exporting[] = {{"INSIDE", 6, NYM_TYPE_CHAR, (int32_t)strlen(text), text},
                                  {NULL, 0, 0, 0, NULL}};
    return NymSendData(handle, exporting, NULL);
}

/* One worker: registers, serves its caller until the session ends, and
 * again, until the server stops. */
static void *serve(void *unused) {
    (void)unused;
    NymSetWaitCheck(stopping, NULL, 100);
    while (!atomic_load(&g_stopping)) {
        const ConnectionHandle handle = NymAcceptLenient(g_argv);
        if (handle == 0) {
            if (!atomic_load(&g_stopping)) report("NymAcceptLenient");
            break;
        }
        /* A stop that came while this registration was made finds it
         * here: NymCancel(0) may have run before it had a handle. */
        while (!atomic_load(&g_stopping) && NymDispatch(handle) == 0) {
        }
        NymClose(handle);
    }
    return NULL;
}

int main(int argc, char **argv) {
    int threads = 4;
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--threads") == 0) threads = atoi(argv[i + 1]);
    }
    if (threads < 1 || threads > MAX_THREADS) {
        fprintf(stderr, "--threads must be 1 to %d\n", MAX_THREADS);
        return 2;
    }
    g_argv = argv;
    if (NymInstallFunction("Z_PAUSE", pause_call, "Waits MS milliseconds; answers INSIDE") != 0) {
        report("NymInstallFunction");
        return 1;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    pthread_t workers[MAX_THREADS];
    int started = 0;
    for (; started < threads; ++started) {
        if (pthread_create(&workers[started], NULL, serve, NULL) != 0) {
            fprintf(stderr, "cannot start thread %d\n", started + 1);
            on_stop_signal(0);
            break;
        }
    }
    fprintf(stderr, "example threads server, %d threads, libnym32 %s\n", started, NymVersion());
    for (int i = 0; i < started; ++i) pthread_join(workers[i], NULL);
    fprintf(stderr, "stopped\n");
    return 0;
}
