#include "vantrel_check.h"

#include "platform/platform.h"
#include "run/command_line.h"
#include "serial/console.h"

namespace gang {

namespace {

// A host that only keeps the parser's console text: the parser opens nothing and waits for
// nothing, so the rest is never called.
class capturing_host final : public platform::host {
  public:
    platform::open_report open_port(const char* /*name*/) override { return {}; }
    void console_write(const char* text, std::size_t length) override {
        text_.append(text, length);
    }
    void pause_ms(std::uint32_t /*milliseconds*/) override {}
    void wait_key() override {}
    int interrupted() const override { return 0; }

    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

} // namespace

std::string vantrel_refusal(const std::vector<std::string>& words) {
    std::vector<std::string> copies = words;
    std::vector<char*> argv;
    for (auto& word : copies) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    capturing_host host;
    serial::console out(host);
    run::run_settings settings;
    if (run::parse_command_line(static_cast<int>(copies.size()), argv.data(), settings, out) ==
        run::parse_outcome::go_on) {
        return {};
    }
    // The parser's lines, some framed by blank lines in the tool's historical way, as one line.
    std::string said;
    for (const char c : host.text()) {
        if (c != '\n') {
            said.push_back(c);
        } else if (!said.empty() && said.back() != ' ') {
            said.push_back(' ');
        }
    }
    while (!said.empty() && said.back() == ' ') {
        said.pop_back();
    }
    return said.empty() ? "vantrel would not run with these options" : said;
}

} // namespace gang
