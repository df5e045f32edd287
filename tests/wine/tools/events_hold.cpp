// A reader of vantrel's events that stops reading, for the Wine cases:
//   events_hold OUT MODE WATCH TEXT VANTREL [ARGS...]
// starts VANTREL ARGS with its events on descriptor 3, the write end of a small pipe, reads the
// first lines, then stops reading. MODE "resume": reads again once the file WATCH holds TEXT
// (vantrel's console at its end); MODE "never": only after vantrel has ended. Every byte read is
// written to OUT; the exit code is vantrel's, or 100 + a step that failed here.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <string>
#include <windows.h>

namespace {

// Reading gives up its hold after this long, so that a run that waits for its reader still ends.
constexpr DWORD hold_limit_ms = 120000;
constexpr int first_lines = 3;

bool file_holds(const char* path, const char* text) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    std::string content;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        content.append(buffer, n);
    }
    std::fclose(file);
    return content.find(text) != std::string::npos;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: events_hold OUT resume|never WATCH TEXT VANTREL [ARGS...]\n");
        return 100;
    }
    const char* out_path = argv[1];
    const bool resume = std::strcmp(argv[2], "resume") == 0;
    const char* watch = argv[3];
    const char* text = argv[4];

    // Descriptor 3 is held first, so that neither end of the pipe takes it.
    if (_open("NUL", _O_RDONLY) != 3) {
        return 100;
    }
    int fds[2];
    if (_pipe(fds, 512, _O_BINARY | _O_NOINHERIT) != 0) {
        return 101;
    }
    // The child's C runtime finds the copy in the place of the placeholder, as its descriptor 3;
    // its handle is made inheritable here, as not every C runtime's _dup2 makes it so.
    if (_dup2(fds[1], 3) != 0 || !SetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(3)),
                                                       HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return 102;
    }
    _close(fds[1]);
    const intptr_t child = _spawnv(_P_NOWAIT, argv[5], argv + 5);
    if (child == -1) {
        return 103;
    }
    _close(3); // the child's copy is the only writer left: its end is the pipe's end

    std::string taken;
    char byte = 0;
    for (int lines = 0; lines < first_lines && _read(fds[0], &byte, 1) == 1;) {
        taken.push_back(byte);
        lines += byte == '\n' ? 1 : 0;
    }
    const HANDLE process = reinterpret_cast<HANDLE>(child);
    const DWORD began = GetTickCount();
    while (GetTickCount() - began < hold_limit_ms) {
        if (WaitForSingleObject(process, 20) == WAIT_OBJECT_0) {
            break;
        }
        if (resume && file_holds(watch, text)) {
            break;
        }
    }
    char buffer[4096];
    for (int n; (n = _read(fds[0], buffer, sizeof buffer)) > 0;) {
        taken.append(buffer, static_cast<std::size_t>(n));
    }
    int code = 0;
    if (_cwait(&code, child, 0) == -1) {
        return 104;
    }
    FILE* out = std::fopen(out_path, "wb");
    if (out == nullptr || std::fwrite(taken.data(), 1, taken.size(), out) != taken.size()) {
        return 105;
    }
    std::fclose(out);
    return code;
}
