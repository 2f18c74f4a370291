// The docstrings of the compiled part, one place for all of them. pybind11
// writes no signatures of its own (the module turns them off): each text
// begins with its signature in Python's types, the same as nym/_nym.pyi.
#pragma once

namespace nym::python::docs {

// Declared inline constexpr, so the sources that include this header share one definition of each
// text. Neighbouring literals are joined with nothing between them, so a line break in the
// docstring needs its own \n.
inline constexpr const char *kModule =
    "The compiled part of the module nym, over libnym32. Use it through nym (docs/python.md).";

// The blank line (\n\n) after the signature sets it apart from the description. The number quoted
// is an example inside the text and is not read from the library.
inline constexpr const char *kLibraryVersion =
    "library_version() -> str\n\n"
    "The version of the libnym32 this module runs with, such as \"0.1.0\".";

// ---- Tables -------------------------------------------------------------

inline constexpr const char *kTable =
    "Table(width: int, lines: Iterable[str | bytes | Buffer] | None = None, name: str = \"\")\n\n"
    "An internal table of the library, owned by this object and freed with it:\n"
    "lines of one fixed width in bytes. Each line given (in lines, to append,\n"
    "extend, or assigned as table[i] = line) is cut to the width or\n"
    "blank-filled after a shorter one: bytes and bytes-like objects byte for\n"
    "byte, str as UTF-8 cut at a character boundary (never in the middle of a\n"
    "character). width is an int from 1 to 2147483647; lines an iterable of\n"
    "lines, never one str or bytes object (TypeError: give [line], or use\n"
    "Table.from_bytes).\n\n"
    "len(table) is the number of lines. table[i] (0-based, negative from the end)\n"
    "is a writable memoryview of the line in the library's storage, with no copy;\n"
    "table[i:j] a list of such views; iterating gives the views. While a view\n"
    "lives, a call may not replace the table's lines (BufferError). A table in\n"
    "use by a call on another thread refuses changes with ValueError.";

// The upper end is INT32_MAX, because widths travel as std::int32_t. width_argument applies the
// same range: 0 and 2147483648 give ValueError, True gives TypeError. The range also stands in
// kTable and in that function's message, so change them together.
inline constexpr const char *kTableInit =
    "__init__(width: int, lines: Iterable[str | bytes | Buffer] | None = None, name: str = \"\") -> None\n\n"
    "A new table of lines width bytes wide (1 to 2147483647), with lines\n"
    "appended as append() does, and name (for traces and repr).";

// With width 4, ten bytes give three lines, the last being two bytes of data and two blanks.
inline constexpr const char *kTableFromBytes =
    "from_bytes(width: int, data: Buffer, name: str = \"\") -> Table\n\n"
    "A new table with data cut into lines of width bytes; a last shorter piece\n"
    "is blank-filled. The bytes are copied once, into the library's lines.";

// Counted in bytes, not characters: a str holding one "é" takes two of them in UTF-8.
inline constexpr const char *kTableWidth = "width: int\n\nThe width of every line in bytes.";
// A table that CallTables makes from a width is named after its key in the mapping, which
// entry_name has already refused if empty.
inline constexpr const char *kTableName = "name: str\n\nThe table's name, as given (may be empty).";
// CallTables copies this handle into the call's table entry. The object owns what it refers to, so
// a number kept after the object is gone must not be used.
inline constexpr const char *kTableHandle = "handle: int\n\nThe library's TableHandle of this table.";

// May differ after a call, since the reply's table of that name replaces the lines.
inline constexpr const char *kTableLen = "__len__() -> int\n\nThe number of lines.";

// The cut for str is the one utf8_prefix makes. For width 5, "abcdé" is six bytes; byte 5 is a
// continuation byte, so the cut steps back to 4 and one blank fills the line. The same six bytes
// given as bytes keep five and split the character.
inline constexpr const char *kTableAppend =
    "append(line: str | bytes | Buffer) -> None\n\n"
    "Adds one line at the end, cut to the width or blank-filled.";

// One item makes one line, however short: at width 6, two items of 3 bytes become two blank-filled
// lines, while append_bytes makes one line of the same 6 bytes joined.
inline constexpr const char *kTableExtend =
    "extend(lines: Iterable[str | bytes | Buffer]) -> None\n\n"
    "Adds each line of lines at the end, as append() does.";

// A short last line is not continued by the next call: at width 4, adding 10 bytes and then 2
// gives four lines, not three.
inline constexpr const char *kTableAppendBytes =
    "append_bytes(data: Buffer) -> None\n\n"
    "Adds data cut into lines of the width; a last shorter piece is blank-filled.";

// Because the view is the storage itself, writing through it changes what a later call sends. Drop
// the views before a call that is to receive into this table.
inline constexpr const char *kTableGetItem =
    "__getitem__(index: int | slice) -> memoryview | list[memoryview]\n\n"
    "Line index (0-based, negative from the end) as a writable memoryview of the\n"
    "library's storage, or a list of them for a slice. A view keeps the table\n"
    "alive; IndexError outside the table.";

// For example, table[1:3] on a table of five lines takes exactly two lines. Use append() or
// extend() to change the number of lines.
inline constexpr const char *kTableSetItem =
    "__setitem__(index: int | slice, line: str | bytes | Buffer | Iterable[...]) -> None\n\n"
    "Fills line index with line, cut or blank-filled as append() does. For a\n"
    "slice, an iterable with exactly as many lines as the slice (the table\n"
    "neither grows nor shrinks).";

// Lines can be edited in place while looping, but keeping the views, as list(table) does, holds
// off a call that would replace the lines.
inline constexpr const char *kTableIter = "__iter__() -> Iterator[memoryview]\n\nThe lines as views.";

// The length is len(table) times width, fill blanks included: 3 lines of 4 bytes give 12. The
// width is not part of the result, so from_bytes needs it again to rebuild the lines.
inline constexpr const char *kTableToBytes = "tobytes() -> bytes\n\nAll lines in one bytes object (a copy).";

// CallTables treats it accordingly: it stores the handle and width in the entry, without the
// begin_use and end_use that a Table gets.
inline constexpr const char *kCallTable =
    "The library's table of a served call (what call.receive() gives): usable\n"
    "only while the handler runs, then every use raises ValueError. len(),\n"
    "width, name, t[i] (the line as bytes, a copy), t[i:j] (a list of bytes),\n"
    "iteration, tobytes(), copy(). Its lines cannot be assigned. Passed to\n"
    "call.reply() it is sent by handle without a copy.";

// Copies, unlike the views of kTableGetItem, so a line taken here may be kept after the handler
// has returned.
inline constexpr const char *kCallTableGetItem =
    "__getitem__(index: int | slice) -> bytes | list[bytes]\n\n"
    "Line index (0-based, negative from the end) as bytes, or a list of them for a slice.";

inline constexpr const char *kCallTableIter = "__iter__() -> Iterator[bytes]\n\nThe lines as bytes.";

// The way to keep a received table beyond the handler, or to change its lines, which a CallTable
// does not allow.
inline constexpr const char *kCallTableCopy =
    "copy() -> Table\n\nA nym.Table of its own with the same lines, usable after the call.";

// ---- Callers --------------------------------------------------------------

inline constexpr const char *kReply =
    "What a call gave back, and what call.receive() gives a handler. A mapping of\n"
    "the received parameters, name -> bytes: reply[name], name in reply,\n"
    "reply.get(name), len(reply), iteration over the names, keys(), values(),\n"
    "items() and dict(reply). reply.parameters is that dict itself; reply.tables\n"
    "maps every table name of the call to its table (a nym.Table for a caller,\n"
    "a nym.CallTable or None for a handler).";

// For a caller this is what ReceivedParameters::values() builds: an entry for every name asked
// for, also when the reply did not carry it.
inline constexpr const char *kReplyParameters = "parameters: dict[str, bytes]\n\nThe received parameters.";
// For a caller these are the objects the call was given, plus the Tables made where it gave a
// width; this is where those new ones are found.
inline constexpr const char *kReplyTables =
    "tables: dict[str, Table | CallTable | None]\n\nThe tables of the call by name.";
// KeyError is about the request, not the peer: a name asked for but not sent is present and reads
// as blanks.
inline constexpr const char *kReplyGetItem =
    "__getitem__(name: str) -> bytes\n\nThe parameter name; KeyError when it was not asked for.";
// True says that the name was asked for, not that the other side sent it.
inline constexpr const char *kReplyContains = "__contains__(name: object) -> bool";
inline constexpr const char *kReplyLen = "__len__() -> int\n\nThe number of parameters.";
// A dict keeps insertion order, so a caller sees the names in the order of its imports mapping.
inline constexpr const char *kReplyIter = "__iter__() -> Iterator[str]\n\nThe parameters' names.";
// The default does not stand in for a parameter the reply left out: asked for with width 4, that
// one gives four blanks.
inline constexpr const char *kReplyGet =
    "get(name: str, default: object = None) -> bytes | object\n\n"
    "The parameter name, or default when it was not asked for.";
// This and the next two name the view types of a dict, hence no description beyond the signature.
inline constexpr const char *kReplyKeys = "keys() -> KeysView[str]";
inline constexpr const char *kReplyValues = "values() -> ValuesView[bytes]";
inline constexpr const char *kReplyItems = "items() -> ItemsView[str, bytes]";

// The second thread waits without the GIL; if it kept the GIL, the thread using the connection
// could not take it back to finish its call.
inline constexpr const char *kConnection =
    "A caller's connection, made by nym.connect(): calls functions of the server\n"
    "it was opened to. One thread at a time uses it (a second one waits). It is\n"
    "closed by close(), at the end of a with block, or when the object goes.";

// The lone * makes timeout keyword-only. An int is listed among the tables because a call
// receives: CallTables accepts a width only when built with receives true. The blanks for a
// missing parameter are written before the call, by ReceivedParameters.
inline constexpr const char *kConnectionCall =
    "call(function: str, exports: Mapping[str, str | bytes | Buffer] | None = None,\n"
    "     imports: Mapping[str, int] | None = None,\n"
    "     tables: Mapping[str, Table | CallTable | int] | None = None, *,\n"
    "     timeout: float | None = None) -> Reply\n\n"
    "Calls function and waits for its answer (NymCallReceive), without the GIL.\n"
    "exports: the parameters sent, name -> value (str goes as UTF-8).\n"
    "imports: the parameters to receive, name -> width in bytes (1 or more);\n"
    "each comes back as bytes of that width, blank-filled, blanks when the\n"
    "reply does not carry it. tables: name -> a Table (sent, and its lines\n"
    "replaced by the reply's table of that name when the reply has one), or a\n"
    "width (a new empty Table that receives that table). Raises nym.CallError\n"
    "when the call fails, nym.RemoteError when the function raised an exception,\n"
    "TypeError or ValueError naming the argument the module refuses, BufferError\n"
    "for a table with live line views that would receive lines.\n"
    "timeout: seconds this call may take (more than 0, at most 3600), in place\n"
    "of the connection's own limit; past it nym.Timeout is raised and the\n"
    "connection is closed. Ctrl-C (a signal handler that raises) ends the wait\n"
    "on the main thread within 100 ms with its exception, and closes the\n"
    "connection.";

// Being repeatable lets an explicit close() stand inside a with block, whose end closes again.
// From a signal handler running inside this connection's own wait, the close is put off until the
// wait is over (close_pending_).
inline constexpr const char *kConnectionClose =
    "close() -> None\n\nCloses the connection; closing a closed one does nothing.";
inline constexpr const char *kConnectionHandle =
    "handle: int\n\nThe library's ConnectionHandle; 0 once closed.";
inline constexpr const char *kConnectionClosed = "closed: bool\n\nWhether the connection is closed.";
// Opens nothing: the object is already connected when the block starts.
inline constexpr const char *kEnter =
    "__enter__() -> Self\n\nThe connection itself, closed at the end of the block.";
// False tells Python not to swallow an exception raised in the block, so it goes on to the caller
// after the close.
inline constexpr const char *kExit =
    "__exit__(*exc_info: object) -> bool\n\nCloses the connection; gives False.";

// ---- Servers --------------------------------------------------------------

inline constexpr const char *kCall =
    "One call being served, handed to a handler. Usable only while the handler\n"
    "runs. function: the function's name; receive() takes what the caller\n"
    "sent, reply() answers. A handler may instead return a mapping of\n"
    "parameters to send back, or raise nym.Raise(name, message).";

inline constexpr const char *kCallFunction = "function: str\n\nThe name of the function called.";
// Identifies the connection, not the call, so it cannot tell apart two calls that came on the same
// one.
inline constexpr const char *kCallHandle = "handle: int\n\nThe ConnectionHandle the call came on.";
// Lets a handler that may already have used reply() find out before it answers another way.
inline constexpr const char *kCallReplied = "replied: bool\n\nWhether the call has been answered.";

// Tables are asked for by name alone, since a CallTable brings its own width; parameters need one
// to size the bytes they come back in. None differs from a table sent with no lines.
inline constexpr const char *kCallReceive =
    "receive(parameters: Mapping[str, int] | None = None,\n"
    "        tables: Iterable[str] | None = None) -> Reply\n\n"
    "What the caller sent (NymGetData): parameters name -> width in bytes (1 or\n"
    "more), each as bytes of that width, blank-filled; tables by name, each a\n"
    "nym.CallTable, or None when the caller sent no table of that name.";

// No width is allowed among the tables, unlike in kConnectionCall: a reply receives nothing, and
// CallTables built with receives false refuses an int with TypeError.
inline constexpr const char *kCallReply =
    "reply(parameters: Mapping[str, str | bytes | Buffer] | None = None,\n"
    "      tables: Mapping[str, Table | CallTable] | None = None) -> None\n\n"
    "Answers the call (NymSendData) with these parameters and tables.";

inline constexpr const char *kServerConnection =
    "One registration of a server (nym.Server.register()): serves one caller\n"
    "session at a time, then ends. dispatch() serves one call. To serve several\n"
    "callers at once, use several registrations (Server.serve_forever(workers=N)).";

// The leading underscore marks it as internal by Python's convention. Without a stop flag, a
// registration that keeps trying has no flag to end it.
inline constexpr const char *kServerAccept =
    "_accept(options: Sequence[str], lenient: bool, stop: _StopFlag | None = None) -> ServerConnection\n\n"
    "Registers (NymAccept) with options after a program name, without the GIL.\n"
    "A registration that is trying again gives up with nym.Error (key\n"
    "NYM_ERROR_CANCELLED) once stop is set. Used by nym.Server.register().";

// Differs from the stop flag, which concerns a registration still being made; this one acts on a
// connection already registered.
inline constexpr const char *kServerStop =
    "_stop() -> None\n\n"
    "For nym.Server.stop(), from any thread: a dispatch() waiting for a call\n"
    "ends at once and the connection ends; one whose handler runs answers that\n"
    "call first.";

// set(), clear() and is_set() are named as in threading.Event, but there is no wait().
inline constexpr const char *kStopFlag =
    "nym.Server's stop flag, seen by a registration that is trying again.";
inline constexpr const char *kStopFlagInit = "__init__() -> None\n\nA flag not set.";
inline constexpr const char *kStopFlagSet = "set() -> None\n\nSets the flag.";
// Needed before a flag is used again, since one left set makes the next registration that tries
// again give up.
inline constexpr const char *kStopFlagClear = "clear() -> None\n\nClears the flag.";
inline constexpr const char *kStopFlagIsSet = "is_set() -> bool\n\nWhether the flag is set.";

// The end of the connection is returned, not raised, so a serving loop can run while the result is
// None and then look at the error.
inline constexpr const char *kServerDispatch =
    "dispatch() -> Error | None\n\n"
    "Waits for the next call and runs its handler (NymDispatch), without the\n"
    "GIL while it waits. None when the connection goes on, else a nym.Error\n"
    "that says why it ended. Ctrl-C (a signal handler that raises) ends the\n"
    "wait on the main thread within 100 ms with its exception, and closes the\n"
    "connection.";

// The text is what the waiting caller gets to see as the reason.
inline constexpr const char *kServerAbort =
    "abort(text: str) -> None\n\nEnds the connection; a call not answered yet fails with text.";
// Takes no text for a caller, unlike abort().
inline constexpr const char *kServerClose = "close() -> None\n\nCloses the registration.";
inline constexpr const char *kServerHandle = "handle: int\n\nThe library's ConnectionHandle; 0 once closed.";

}  // namespace nym::python::docs
