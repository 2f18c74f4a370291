/*
 * nym.h: the records that nymcall and nymfiler exchange with libnym32, the
 * handle types, the two callback shapes and the library's operations.
 *
 * Rules of this interface
 * - Records are passed by address. Their field order and widths are fixed:
 *   on the 32-bit target every field is 32 bits wide (integers are int32_t,
 *   address fields hold a pointer), and ErrorInfo has the same 545-byte
 *   layout on every target. The checks at the end of this file hold that.
 * - Handles are integers issued by the library; 0 is never a valid handle.
 *   Connections and tables are numbered apart, so a handle of the wrong
 *   kind is an unknown handle.
 * - Lists (parameter lists, table lists) are runs of entries ended by the
 *   first entry whose name is null. Only the name of the end entry is read.
 * - The caller owns every record, list, name and value buffer it passes.
 *   The library owns the internal tables that NymGetData delivers and the
 *   exception name that NymCallReceive stores (valid until 16 more
 *   exceptions have come on that connection, or until NymClose).
 *   Tables made with ItCreate are the program's until ItDestroy.
 *   Texts handed to ItCreate and NymInstallFunction* are copied.
 * - Errors come back as results (see each operation); the reason of the
 *   last failure is kept for each thread and read with NymLastError (the
 *   whole texts with NymLastErrorText). The installed ErrorHandler is
 *   called only for failures that an operation cannot report by its
 *   result; see docs/library.md.
 * - Different connections may be used from different threads at once; one
 *   connection by one thread at a time. The library calls the function
 *   handlers back on the thread that called NymDispatch (docs/api.md).
 *   NymCancel may be called from any thread and from a signal handler.
 * - No C++ exception ever crosses this interface.
 */
#ifndef NYM_H
#define NYM_H

#include <stdint.h>

#if defined(__GNUC__)
#define NYM_API __attribute__((visibility("default")))
#else
#define NYM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Identifies one open connection; 0 = no connection (failure). */
typedef int32_t ConnectionHandle;
/* Identifies one internal table; 0 = no table (failure, or not received). */
typedef int32_t TableHandle;

/* Called by the library with the name of the operation or code that failed. */
typedef void (*ErrorHandler)(const char *text);
/* Called from inside NymDispatch with the connection a call arrived on.
 * Gives 0 when the call was served, otherwise a non-zero result code. */
typedef int32_t (*FunctionHandler)(ConnectionHandle handle);
/* Like FunctionHandler, with the context pointer given to
 * NymInstallFunctionContext passed back unchanged. */
typedef int32_t (*FunctionHandlerContext)(ConnectionHandle handle, void *context);

/* Type code of character data, the only one the programs use. */
#define NYM_TYPE_CHAR 0

/* One scalar parameter of a call. */
typedef struct ParameterEntry {
    const char *name;     /* null in the end entry of a list */
    int32_t name_length;  /* characters, without terminator */
    int32_t type;         /* NYM_TYPE_CHAR */
    int32_t value_length; /* sent: bytes at value; received: buffer size */
    char *value;          /* sent value, or buffer for a received value */
} ParameterEntry;

/* One table parameter of a call. */
typedef struct TableEntry {
    const char *name;    /* null in the end entry of a list */
    int32_t name_length; /* characters, without terminator */
    int32_t type;        /* NYM_TYPE_CHAR */
    int32_t width;       /* not read: the table's own width (ItLeng) counts */
    TableHandle handle;  /* the internal table carrying the lines */
    int32_t mode;        /* 0 */
    void *reserved;      /* not read by the library */
} TableEntry;

/* The library's last-error record: four terminated texts. */
typedef struct ErrorInfo {
    char key[33];
    char status[128];
    char message[256];
    char internal[128];
} ErrorInfo;

/* Installs a program's error handler. */
typedef struct LibraryEnvironment {
    ErrorHandler error_handler;
    void *reserved; /* null */
} LibraryEnvironment;

/* Logon and connection settings of a caller. All zero is a valid record:
 * mode 0 is taken as NYM_MODE_DESTINATION, null texts as none given. */
typedef struct ConnectionOptions {
    void *reserved1;      /* the library's */
    int32_t mode;         /* NYM_MODE_* */
    void *reserved2;      /* the library's */
    const char *client;   /* -c */
    const char *user;     /* -u */
    const char *password; /* -p */
    const char *language; /* -l */
    int32_t trace;        /* -t; 0 = off */
} ConnectionOptions;

/* Values of ConnectionOptions.mode set by the mode switches. */
#define NYM_MODE_DESTINATION 1 /* default: -d, or a gateway with -g/-x */
#define NYM_MODE_SNA 2         /* -2 */
#define NYM_MODE_LOGON 3       /* -3: logon to the system at -h/-s */
#define NYM_MODE_BALANCED 4    /* -balanced */

/* Connection settings that NymConnArgv takes beside ConnectionOptions.
 * The texts point into the argument vector. */
typedef struct ConnectionSubrecord2 {
    const char *destination; /* -d */
    const char *host;        /* -h */
} ConnectionSubrecord2;

#define NYM_FLAG_GUI 1   /* -gui */
#define NYM_FLAG_DEBUG 2 /* -debug */

typedef struct ConnectionSubrecord4 {
    const char *system;          /* -s */
    const char *gateway_host;    /* -g */
    const char *gateway_service; /* -x */
    int32_t flags;               /* NYM_FLAG_* */
} ConnectionSubrecord4;

/* Argument vectors. */
NYM_API int32_t NymFileArgv(int *argc, char ***argv);
NYM_API int32_t NymConnArgv(char **argv, ConnectionOptions *options, ConnectionSubrecord2 *sub2,
                            ConnectionSubrecord4 *sub4);

/* Errors. */
NYM_API int32_t NymEnvironment(LibraryEnvironment *environment);
NYM_API int32_t NymLastError(ErrorInfo *info);

/* Results of NymCallReceive. On the two exceptions the name raised is
 * stored through its last argument (the library keeps the names of the
 * last 16 exceptions of each connection: valid until 16 more have come on
 * it, or until NymClose); on every result
 * but NYM_CALL_OK the reason is in the last-error record. */
#define NYM_CALL_OK 0               /* the call was served; imports and tables are filled */
#define NYM_CALL_FAILURE 1          /* failed, aborted by the partner, or the connection broke */
#define NYM_CALL_EXCEPTION 2        /* the function raised an exception */
#define NYM_CALL_SYSTEM_EXCEPTION 3 /* the system raised one, e.g. FUNCTION_NOT_FOUND */

/* Caller side. */
NYM_API ConnectionHandle NymOpen(ConnectionOptions *options);
/* Gives one of NYM_CALL_*. */
NYM_API int32_t NymCallReceive(ConnectionHandle handle, const char *function, ParameterEntry *exporting,
                               ParameterEntry *importing, TableEntry *tables, const char **exception);
NYM_API int32_t NymClose(ConnectionHandle handle);

/* Server side. */
NYM_API ConnectionHandle NymAccept(char **argv);
NYM_API int32_t NymInstallFunction(const char *name, FunctionHandler handler, const char *documentation);
NYM_API int32_t NymDispatch(ConnectionHandle handle);
NYM_API int32_t NymGetData(ConnectionHandle handle, ParameterEntry *parameters, TableEntry *tables);
NYM_API int32_t NymSendData(ConnectionHandle handle, ParameterEntry *parameters, TableEntry *tables);
NYM_API int32_t NymAbort(ConnectionHandle handle, const char *text);

/* Opens a connection to a destination of the configuration file by its
 * name alone, as NymOpen does for -d destination with no other option.
 * 0 on failure (last error set). */
NYM_API ConnectionHandle NymOpenDestination(const char *destination);
/* Registers like NymAccept, but options of the vector that the library
 * does not know (the program's own) are left alone instead of refused;
 * the library's own options are still checked as NymAccept checks them. */
NYM_API ConnectionHandle NymAcceptLenient(char **argv);
/* Like NymInstallFunction, but the handler is called with context as its
 * second argument: one handler can serve many functions. */
NYM_API int32_t NymInstallFunctionContext(const char *name, FunctionHandlerContext handler, void *context,
                                          const char *documentation);
/* From inside a function handler: answers the call being served with the
 * named exception and message. The caller's NymCallReceive gives
 * NYM_CALL_EXCEPTION with that name; its last error's internal field holds
 * the message. Gives
 * 0 when the exception was sent, and the handler returns that:
 * `return NymRaise(handle, "NAME", "message");`. Non-zero (last error set)
 * when no call is being served on handle, the call was answered already,
 * or the name is null, empty or too long. */
NYM_API int32_t NymRaise(ConnectionHandle handle, const char *exception, const char *message);
/* From inside a function handler: answers the call being served with a
 * failure whose message is text (up to 4096 bytes travel; longer is cut).
 * The caller's NymCallReceive gives NYM_CALL_FAILURE with key
 * NYM_ERROR_FUNCTION_FAILED and this message. Gives 0 when sent, and the
 * handler returns that; non-zero (last error set) as NymRaise. */
NYM_API int32_t NymFail(ConnectionHandle handle, const char *text);

/* Fields of the last error that NymLastErrorText gives whole. */
#define NYM_ERROR_TEXT_MESSAGE 1  /* ErrorInfo.message, cut there at 255 bytes */
#define NYM_ERROR_TEXT_INTERNAL 2 /* ErrorInfo.internal, cut there at 127 bytes */
/* The calling thread's last error's message or internal status whole (up
 * to 8192 bytes). Copies at most size - 1 bytes and a terminator into
 * buffer (nothing when size is 0) and gives the length of the whole text,
 * so that size 0 asks how much room it needs; -1 for an unknown field, a
 * negative size, or a null buffer with a size. */
NYM_API int32_t NymLastErrorText(int32_t field, char *buffer, int32_t size);

/* Waits and how they end early. NymOpen, NymCallReceive, NymAccept and
 * NymDispatch wait on the network (and NymSendData while the peer does not
 * take its bytes); these three operations end such a wait from outside or
 * bound it. */

/* Cancels the open connection with this handle (every open connection for
 * handle 0). The operation waiting on it, on whichever thread, returns at
 * once: NymCallReceive NYM_CALL_FAILURE, NymDispatch 1, with the key
 * NYM_ERROR_CANCELLED in that thread's last error; the connection is closed
 * (the gateway sees it end). When nothing waits on it, the next
 * NymCallReceive or NymDispatch fails so at once, sending nothing. The
 * handle stays valid until NymClose. Safe from any thread and from a signal
 * handler: it only writes to an eventfd, and leaves errno and the
 * last-error record as they were. Gives 0, or 1 when no open connection has
 * this handle. */
NYM_API int32_t NymCancel(ConnectionHandle handle);
/* How long each call on the caller's connection handle may take from now
 * on, from sending to the end of the reply: 1 to 3600000 milliseconds, or 0
 * for no limit. Replaces the destination's CALL_TIMEOUT_MS (or
 * NYM_CALL_TIMEOUT_MS) for this connection. A call past it fails with
 * NYM_ERROR_TIMEOUT and the connection is closed. Gives the setting it
 * replaced (0 for none), or -1 (last error set) for an unknown handle, a
 * server's connection or a value out of range. */
NYM_API int32_t NymSetCallTimeout(ConnectionHandle handle, int32_t milliseconds);
/* Asked by the library, on the waiting thread, while an operation waits;
 * non-zero ends the wait. */
typedef int32_t (*WaitCheck)(void *context);
/* Installs the calling thread's wait check: while any operation of this
 * thread waits (NymOpen and NymAccept too, which have no handle for
 * NymCancel yet), the library calls check(context) every interval_ms
 * (1 to 3600000). When it gives non-zero, the operation fails with
 * NYM_ERROR_CANCELLED and closes what it had opened. A null check removes
 * it. Gives 0, or 1 (last error set) for an interval out of range. */
NYM_API int32_t NymSetWaitCheck(WaitCheck check, void *context, int32_t interval_ms);

/* The library's version, e.g. "0.1.0": a static text, never freed. */
NYM_API const char *NymVersion(void);

/* Internal tables: lines of one fixed width, numbered from 1. A line's
 * address stays valid until the table is freed. */
/* A new empty table of lines width bytes wide (width > 0); 0 on failure. */
NYM_API TableHandle ItCreate(const char *name, int32_t width, int32_t reserved1, int32_t reserved2);
/* Adds one line at the end and gives its address. The line's width bytes
 * are not set: whatever they hold is garbage until the caller fills them.
 * Null when there is no table with this handle, the table already holds
 * INT32_MAX lines, or there is no memory for the line. */
NYM_API void *ItAppLine(TableHandle table);
/* Line number line, counted from 1; null for 0, a negative number, a
 * number past the last line, or an unknown table. */
NYM_API void *ItGetLine(TableHandle table, int32_t line);
/* The line width in bytes; 0 for an unknown table. */
NYM_API int32_t ItLeng(TableHandle table);
/* The number of lines; -1 for an unknown table (last error set). */
NYM_API int32_t ItCount(TableHandle table);
/* Frees the table and its lines; its handle and the addresses of its lines
 * are invalid afterwards. 0, or non-zero (last error set) for an unknown
 * table or one that NymGetData delivered (the library frees those). */
NYM_API int32_t ItDestroy(TableHandle table);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Layout checks. */
#ifdef __cplusplus
#define NYM_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define NYM_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#include <stddef.h>
NYM_STATIC_ASSERT(sizeof(ErrorInfo) == 545, "ErrorInfo is 545 bytes");
NYM_STATIC_ASSERT(offsetof(ErrorInfo, key) == 0, "ErrorInfo.key at 0");
NYM_STATIC_ASSERT(offsetof(ErrorInfo, status) == 33, "ErrorInfo.status at 33");
NYM_STATIC_ASSERT(offsetof(ErrorInfo, message) == 161, "ErrorInfo.message at 161");
NYM_STATIC_ASSERT(offsetof(ErrorInfo, internal) == 417, "ErrorInfo.internal at 417");
#if defined(__i386__) || (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4)
NYM_STATIC_ASSERT(sizeof(ParameterEntry) == 20, "ParameterEntry is 20 bytes");
NYM_STATIC_ASSERT(sizeof(TableEntry) == 28, "TableEntry is 28 bytes");
NYM_STATIC_ASSERT(sizeof(LibraryEnvironment) == 8, "LibraryEnvironment is 8 bytes");
NYM_STATIC_ASSERT(sizeof(ConnectionOptions) == 32, "ConnectionOptions is 32 bytes");
NYM_STATIC_ASSERT(sizeof(ConnectionSubrecord2) == 8, "ConnectionSubrecord2 is 8 bytes");
NYM_STATIC_ASSERT(sizeof(ConnectionSubrecord4) == 16, "ConnectionSubrecord4 is 16 bytes");
/* Fields follow one another with nothing between them. */
NYM_STATIC_ASSERT(offsetof(ParameterEntry, value_length) == 12, "ParameterEntry.value_length at 12");
NYM_STATIC_ASSERT(offsetof(ParameterEntry, value) == 16, "ParameterEntry.value at 16");
NYM_STATIC_ASSERT(offsetof(TableEntry, handle) == 16, "TableEntry.handle at 16");
NYM_STATIC_ASSERT(offsetof(TableEntry, reserved) == 24, "TableEntry.reserved at 24");
NYM_STATIC_ASSERT(offsetof(ConnectionOptions, mode) == 4, "ConnectionOptions.mode at 4");
NYM_STATIC_ASSERT(offsetof(ConnectionOptions, client) == 12, "ConnectionOptions.client at 12");
NYM_STATIC_ASSERT(offsetof(ConnectionOptions, trace) == 28, "ConnectionOptions.trace at 28");
NYM_STATIC_ASSERT(offsetof(ConnectionSubrecord4, flags) == 12, "ConnectionSubrecord4.flags at 12");
#endif

#endif /* NYM_H */
