// The console debug mode and the wide entry point.
#include "framework/DebugConsole.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/StringHelpers.h"
#include "framework/xThread.h"
#include "platform/Console.h"
#include "platform/TextConvert.h"

namespace {

// What reading a typed word came to.
enum class TypedWord { kWord, kEndOfInput, kStopped };

// The next typed character, EOF at the end of input, or kStoppedChar once
// the main thread stops while nothing can be read.
constexpr int kStoppedChar = -2;
int NextTypedChar(xThread* thread) {
  while (!platform::WaitForConsoleInput(100)) {
    if (thread->IsStopping()) return kStoppedChar;
  }
  if (thread->IsStopping()) return kStoppedChar;
  return std::getchar();
}

// Reads one whitespace-delimited word of at most size - 1 characters, as
// scanf("%99s") would, but waits for every character stop-aware: a stop that
// comes while a line is empty or half typed still ends the debug session.
TypedWord ReadTypedWord(xThread* thread, char* word, size_t size) {
  size_t length = 0;
  int c;
  do {
    c = NextTypedChar(thread);
  } while (c >= 0 && std::isspace(c));
  while (c >= 0 && !std::isspace(c)) {
    word[length++] = static_cast<char>(c);
    if (length + 1 >= size) break;  // the rest is the next word
    c = NextTypedChar(thread);
  }
  word[length] = '\0';
  if (length > 0) return TypedWord::kWord;
  return c == kStoppedChar ? TypedWord::kStopped : TypedWord::kEndOfInput;
}

}  // namespace

void RunDebugConsole(xThread* mainThread) {
  // Unbuffered, so that waiting on the descriptor sees every unread byte.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  // SIGINT and SIGTERM stop the main thread like "quit" does.
  platform::StopSignalHandler stopSignals([mainThread] { mainThread->Stop(); });
  mainThread->Start();
  while (!mainThread->IsStopping()) {
    char word[100] = {};
    std::printf("type 'quit' or 'exit' to exit debugging.\n");
    std::fflush(stdout);
    const TypedWord typed = ReadTypedWord(mainThread, word, sizeof(word));
    if (typed == TypedWord::kStopped) break;
    if (typed == TypedWord::kEndOfInput) {
      mainThread->Wait(INFINITE);
      break;
    }
    const std::string lower = ToLowerA(word);
    if (lower == "quit" || lower == "exit") break;
  }
  mainThread->StopAndWait();
}

int CallWideMain(int argc, char* argv[], int (*wmainFunction)(int, wchar_t**)) {
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::wstring> texts;
  texts.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) texts.push_back(platform::WideFromUtf8(argv[i]));
  std::vector<wchar_t*> arguments;
  for (std::wstring& text : texts) arguments.push_back(&text[0]);
  arguments.push_back(nullptr);
  return wmainFunction(argc, arguments.data());
}
