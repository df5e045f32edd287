// orlik-gang --watch on Windows: the system sends no notices of ports that come and go, so the
// gang polls the list of COM ports (the port lister: the registry's device map and SetupAPI),
// and a pattern matches the names in it ("COM*"). The metrics file is replaced with
// MoveFileEx; a key is taken from the console without Enter.
#include "platform/watch.h"

#include "platform/port_list.h"

#include <cctype>
#include <conio.h>
#include <cstdio>
#include <windows.h>
// After windows.h, which it builds on.
#include <setupapi.h>

namespace platform {

folder_watch::folder_watch() = default;
folder_watch::~folder_watch() = default;

int folder_watch::add(const std::string& /*folder*/) {
    return 0;
}

bool folder_watch::drain() {
    return false;
}

namespace {

// A COM name against a pattern with * and ?, letters of either case alike.
bool matches(const char* pattern, const char* name) {
    if (*pattern == '\0') {
        return *name == '\0';
    }
    if (*pattern == '*') {
        for (const char* rest = name;; ++rest) {
            if (matches(pattern + 1, rest)) {
                return true;
            }
            if (*rest == '\0') {
                return false;
            }
        }
    }
    return *name != '\0' &&
           (*pattern == '?' || std::toupper(static_cast<unsigned char>(*pattern)) ==
                                   std::toupper(static_cast<unsigned char>(*name))) &&
           matches(pattern + 1, name + 1);
}

} // namespace

std::vector<std::string> glob_paths(const std::string& pattern) {
    std::vector<std::string> names;
    for (const auto& port : list_ports()) {
        if (matches(pattern.c_str(), port.name.c_str())) {
            names.push_back(port.name);
        }
    }
    return names; // the lister's order: by COM number
}

bool path_resolves(const std::string& path) {
    for (const auto& port : list_ports()) {
        if (matches(path.c_str(), port.name.c_str())) {
            return true;
        }
    }
    return false;
}

std::optional<tty_device> find_tty_device(const std::string& /*root*/,
                                          const std::string& /*tty_name*/) {
    return std::nullopt;
}

std::string port_place(const std::string& com_name) {
    // The setup class of serial and parallel ports (GUID_DEVCLASS_PORTS).
    const GUID ports_class = {
        0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    HDEVINFO devices = SetupDiGetClassDevsA(&ports_class, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::string place;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; place.empty() && SetupDiEnumDeviceInfo(devices, index, &device);
         ++index) {
        HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) {
            continue;
        }
        char name[64] = "";
        DWORD type = 0;
        DWORD size = sizeof name - 1;
        const bool named =
            RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name),
                             &size) == ERROR_SUCCESS &&
            type == REG_SZ;
        RegCloseKey(key);
        if (!named || _stricmp(name, com_name.c_str()) != 0) {
            continue;
        }
        // A REG_MULTI_SZ: its first string.
        char paths[1024] = "";
        if (SetupDiGetDeviceRegistryPropertyA(devices, &device, SPDRP_LOCATION_PATHS, &type,
                                              reinterpret_cast<BYTE*>(paths), sizeof paths - 2,
                                              nullptr)) {
            place = paths;
        }
    }
    SetupDiDestroyDeviceInfoList(devices);
    return place;
}

int replace_file(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp-" + std::to_string(GetCurrentProcessId());
    const HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return static_cast<int>(GetLastError());
    }
    DWORD written = 0;
    const bool whole =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
        written == text.size() && FlushFileBuffers(file) != 0;
    const DWORD write_error = GetLastError();
    CloseHandle(file);
    if (!whole || !MoveFileExA(temporary.c_str(), path.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = whole ? GetLastError() : write_error;
        DeleteFileA(temporary.c_str());
        return error != 0 ? static_cast<int>(error) : 5;
    }
    return 0;
}

struct key_mode::saved_settings {
    DWORD mode = 0;
};

key_mode::key_mode() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) {
        return;
    }
    // Keys one by one, without echo; Ctrl-C still reaches the console handler.
    if (!SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT))) {
        return;
    }
    saved_ = std::make_unique<saved_settings>();
    saved_->mode = mode;
}

key_mode::~key_mode() {
    if (saved_) {
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_->mode);
    }
}

int key_mode::descriptor() const {
    return -1;
}

std::optional<char> key_mode::read_key() {
    if (!saved_ || _kbhit() == 0) {
        return std::nullopt;
    }
    return static_cast<char>(_getch());
}

bool input_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

} // namespace platform
