/*
 * Opens the file named by HESTREL_RECORD afresh for each line and closes it again, so nothing
 * stays open between calls.
 */
#include "libs/hestrel/CallRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

void AppendCallRecord(const std::string& line)
{
    const char* path = std::getenv("HESTREL_RECORD");
    if (path == nullptr || *path == '\0') {
        return;
    }
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    // The newline is joined to the line first so that both go out in one appending write.
    std::string text = line + "\n";
    ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;  // a lost record line must not disturb the caller
    ::close(fd);
}

std::string RecordText(const char* text)
{
    return text != nullptr ? std::string(text) : std::string("(null)");
}
