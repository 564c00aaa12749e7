// The console debug mode that both programs' entry points offer: the main
// thread runs in the console until "quit" or "exit" is typed (in any case),
// or until SIGINT or SIGTERM stops it; and the Linux entry that hands the
// UTF-8 arguments to the programs' wide entry point.
// Call from the process's first thread, one debug session per process.
#pragma once

class xThread;

// Starts mainThread and prompts "type 'quit' or 'exit' to exit debugging.\n"
// before each typed word (at most 99 characters; a longer run is the next
// word) until one of the two words comes or the thread stops; at the end of
// input it waits for the thread to stop without prompting. Then stops the
// thread and waits for it.
void RunDebugConsole(xThread* mainThread);

// Calls wmainFunction with the arguments as wide texts (the arguments arrive
// as UTF-8 bytes) and returns its result. SIGXFSZ is ignored first: a file
// that may grow no further (RLIMIT_FSIZE) makes the write fail with EFBIG,
// which the program handles as it does a full disk, instead of ending it.
int CallWideMain(int argc, char* argv[], int (*wmainFunction)(int, wchar_t**));
