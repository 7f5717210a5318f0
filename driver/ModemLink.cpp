#include "driver/ModemLink.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace kestrine::driver {

namespace {

using namespace std::chrono_literals;

constexpr auto kStepTime = 3s;      // a configuration line's answer
constexpr auto kCommandTime = 180s;  // the program's command (a network search takes minutes)
constexpr auto kRetryTime = 5s;     // a modem that did not answer is tried again
constexpr auto kQuietTime = 200ms;  // the drain ends when the modem has said nothing this long
constexpr auto kDrainTime = 3s;     // ... or after this, however much it says
constexpr int kMaxResyncs = 3;      // configurations started anew, out of step, before giving up
constexpr std::size_t kMaxModemLine = 1024;

// Drain: Escape (a message prompt left open takes it as "send nothing"), then whatever the
// modem still says is nobody's answer. Required: answered OK, or the modem is not answering.
// Query: its information line comes once, before an OK (a modem that does not know it may
// answer OK alone, or an error): the line twice, or with an error, is another line's answer.
struct Step {
    enum class Kind { Drain, Required, Set, Query };
    const char* line;
    Kind kind;
};
constexpr Step kSteps[] = {
    {"\x1b", Step::Kind::Drain},
    {"ATE0V1Q0S3=13S4=10S5=8\r", Step::Kind::Required},
    {"ATH\r", Step::Kind::Set},  // after a hang-up only: a call the modem kept in command state
    {"AT&D2\r", Step::Kind::Set},
    {"ATS2=128\r", Step::Kind::Set},
    {"ATS2?\r", Step::Kind::Query},
    {"AT+CMEE=1\r", Step::Kind::Set},
    {"AT+CMGF?\r", Step::Kind::Query},
    {"AT+CSCS?\r", Step::Kind::Query},
};
constexpr std::size_t kStepCount = sizeof kSteps / sizeof kSteps[0];
constexpr std::size_t kHangUpStep = 2;
constexpr std::size_t kDtrSet = 3;
constexpr std::size_t kS2Set = 4;
constexpr std::size_t kS2Query = 5;
constexpr std::size_t kFormatQuery = 7;
constexpr std::size_t kCharsetQuery = 8;

bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool IsEcho(const std::string& line) {
    return line.size() >= 2 && (line[0] == 'A' || line[0] == 'a') &&
           (line[1] == 'T' || line[1] == 't' || line[1] == '/');
}

// What a modem in data mode says when it is back in command state: NO CARRIER anywhere, or a
// final result on a line of its own as the configured modem frames it (27.007's +CGDATA ends
// with OK once the layer-2 protocol has ended; a fax modem's received data with OK or ERROR).
// `tail` holds the last bytes, so that a word split across reads is found.
constexpr std::size_t kDataTail = 24;
bool EndsData(const std::string& tail) {
    static const char* const kEnds[] = {
        "NO CARRIER",         "\r\nOK\r\n",          "\r\nERROR\r\n",      "\r\n+CME ERROR",
        "\r\n+CMS ERROR",     "\r\nBUSY\r\n",        "\r\nNO ANSWER\r\n",  "\r\nNO DIALTONE\r\n",
        "\r\nNO DIAL TONE\r\n", "\r\nDELAYED\r\n",     "\r\nBLACKLISTED\r\n"};
    for (const char* end : kEnds) {
        if (tail.find(end) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// What follows a line that announces a message. In PDU mode the message is one line of
// hexadecimal digits, which no result reads as; in text mode it is any text the sender chose,
// lines that read as results included, of a length nothing before it gives (27.005's +CMT,
// +CBM, +CMGR and +CMGL): where it ends cannot be told. A status report in text mode (+CDS) is
// its header line alone.
enum class Body { None, Hex, Text };
// The modem's own announcements (a message or status report that came in), not answers.
bool Announces(const std::string& line) {
    return StartsWith(line, "+CMT:") || StartsWith(line, "+CBM:") || StartsWith(line, "+CDS:");
}
Body BodyAfter(const std::string& line, int messageFormat) {
    const bool message = StartsWith(line, "+CMT:") || StartsWith(line, "+CBM:") ||
                         StartsWith(line, "+CMGR:") || StartsWith(line, "+CMGL:");
    if (!message && !Announces(line)) {
        return Body::None;
    }
    if (messageFormat == 0) {
        return Body::Hex;
    }
    return message ? Body::Text : Body::None;
}

bool IsHex(const std::string& line) {
    return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
}

std::string Unquoted(std::string text) {
    std::string out;
    for (const char c : text) {
        if (c != '"' && c != ' ') {
            out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        }
    }
    return out;
}


}  // namespace

bool ModemLink::IsFinal(const std::string& line) {
    static const char* const kWords[] = {"OK",          "NO CARRIER", "ERROR",      "BUSY",
                                         "NO DIALTONE", "NO DIAL TONE", "NO ANSWER", "DELAYED",
                                         "BLACKLISTED"};
    for (const char* word : kWords) {
        if (line == word) {
            return true;
        }
    }
    return StartsWith(line, "CONNECT") || StartsWith(line, "+CME ERROR") ||
           StartsWith(line, "+CMS ERROR");
}

// Results that end a call, which a mobile modem gives after the OK of a voice dial.
bool ModemLink::EndsCall(const std::string& line) {
    return line == "NO CARRIER" || line == "BUSY" || line == "NO ANSWER" ||
           line == "NO DIALTONE" || line == "NO DIAL TONE" || line == "DELAYED" ||
           line == "BLACKLISTED";
}

void ModemLink::Restart(Clock::time_point now, std::vector<Op>& ops) {
    // Out of a call, the call's data still queued for the modem goes nowhere: after the hang-up
    // the modem reads commands (in a call nothing else was written, so no line is cut).
    ops.push_back({Op::Kind::HangUp, {}, state_ == State::Data});
    hangingUp_ = true;
    record_.callPrefix.clear();
    record_.callPrefixed = false;
    record_.heldDial.clear();
    Forget(now);
    if (settle_ == Clock::duration::zero()) {
        Begin(0, now, ops);
    }
}

void ModemLink::Reconfigure(Clock::time_point now, std::vector<Op>& ops) {
    if (state_ == State::Settling || state_ == State::Configuring ||
        state_ == State::NotAnswering) {
        return;  // it configures the modem already, from the drain
    }
    hangingUp_ = false;
    Forget(now);
    Begin(0, now, ops);
}

void ModemLink::Forget(Clock::time_point now) {
    state_ = State::Settling;
    effect_ = Effect::None;
    partial_.clear();
    tail_.clear();
    lineFeedDue_ = false;
    bodyNext_ = false;
    suspect_ = false;
    waiting_.clear();
    ppp_ = false;
    deadline_ = now + settle_;
    resyncs_ = 0;
}

void ModemLink::Begin(std::size_t step, Clock::time_point now, std::vector<Op>& ops) {
    fresh_ = record_;
    fresh_.mobile = false;
    fresh_.hangsUpOnDtr = false;
    fresh_.escapeOff = false;
    fresh_.messageFormat = -1;
    fresh_.charset.clear();
    liveEscape_ = '+';
    drainEnd_ = now + kDrainTime;
    step_ = step;
    ConfigStep(now, ops);
}

void ModemLink::ConfigStep(Clock::time_point now, std::vector<Op>& ops) {
    if (step_ == kHangUpStep && !hangingUp_) {
        ++step_;  // a reset or a maker's command: a call the modem keeps is the program's
    }
    if (step_ == kCharsetQuery && !fresh_.mobile) {
        ++step_;
    }
    if (step_ >= kStepCount) {
        record_ = fresh_;
        state_ = State::Ready;
        deadline_.reset();
        return;
    }
    state_ = State::Configuring;
    partial_.clear();
    answered_ = 0;
    deadline_ = now + (kSteps[step_].kind == Step::Kind::Drain ? kQuietTime : kStepTime);
    ops.push_back({Op::Kind::Write, kSteps[step_].line});
}

void ModemLink::OutOfStep(Clock::time_point now, std::vector<Op>& ops,
                          std::vector<Event>& events) {
    if (++resyncs_ > kMaxResyncs) {
        state_ = State::NotAnswering;
        deadline_ = now + kRetryTime;
        events.push_back({Event::Kind::NotAnswering, {}});
        return;
    }
    Begin(0, now, ops);
}

void ModemLink::Send(const std::string& command, Effect effect, Clock::time_point now,
                     std::vector<Op>& ops) {
    if (state_ != State::Ready || (PlacesCall(effect) && !CallsAllowed())) {
        std::abort();  // one command at a time, only to a configured modem; a call only where
                       // the blocker can end it
    }
    effect_ = effect;
    if (printed_ && now < heard_ + kQuietTime) {
        // After text the modem printed, the next command goes to a quiet modem: text that holds
        // a line like a result (a name in a phonebook, a network's answer) may have ended the
        // answer early here, and the rest of it must come first, as an answer to nothing, never
        // as the next command's (whose CONNECT or prompt it could be, or whose OK would let
        // the one after go out early).
        state_ = State::Waiting;
        waiting_ = command;
        drainEnd_ = now + kDrainTime;
        deadline_ = heard_ + kQuietTime;
        return;
    }
    Write(command, now, ops);
}

void ModemLink::Write(const std::string& command, Clock::time_point now, std::vector<Op>& ops) {
    state_ = effect_ == Effect::Message ? State::Prompt : State::Busy;
    printed_ = false;
    partial_.clear();
    deadline_ = now + kCommandTime;
    ops.push_back({Op::Kind::Write, "AT" + command + "\r"});
}

void ModemLink::SendContent(const std::string& content, Clock::time_point now,
                            std::vector<Op>& ops) {
    state_ = State::Busy;
    partial_.clear();
    deadline_ = now + kCommandTime;
    ops.push_back({Op::Kind::Write, content + "\x1a"});
}

void ModemLink::AbortCall(std::vector<Op>& ops) {
    ops.push_back({Op::Kind::Write, "\r"});
}

void ModemLink::SendData(std::string_view bytes, std::vector<Op>& ops) {
    if (bytes.empty() || state_ != State::Data) {
        return;  // the call is over: its data goes nowhere
    }
    if (ops.empty() || ops.back().kind != Op::Kind::Write || !ops.back().data) {
        ops.push_back({Op::Kind::Write, {}, true});
    }
    std::string& out = ops.back().bytes;
    if (!ppp_) {
        out.append(bytes);
        return;
    }
    for (const char c : bytes) {
        const char seven = static_cast<char>(c & 0x7F);
        const bool commandLetter = seven == 'A' || seven == 'a' || seven == 'T' ||
                                   seven == 't' || seven == '/';
        if (commandLetter && !escapeLead_) {
            out.push_back('\x7d');
            out.push_back(static_cast<char>(c ^ 0x20));
        } else {
            out.push_back(c);
        }
        escapeLead_ = !escapeLead_ && c == '\x7d';
    }
}

void ModemLink::FromModem(std::string_view bytes, Clock::time_point now, std::vector<Op>& ops,
                          std::vector<Event>& events) {
    if (!bytes.empty()) {
        heard_ = now;
        if (state_ == State::Waiting) {
            deadline_ = std::min(now + kQuietTime, drainEnd_);
        }
    }
    if (state_ == State::Settling || state_ == State::NotAnswering) {
        return;  // what a modem says before it is configured is nobody's
    }
    if (state_ == State::Configuring && kSteps[step_].kind == Step::Kind::Drain) {
        if (!bytes.empty()) {
            deadline_ = std::min(now + kQuietTime, drainEnd_);  // nobody's either
        }
        return;
    }
    if (state_ == State::Data) {
        if (std::exchange(lineFeedDue_, false) && !bytes.empty() && bytes[0] == '\n') {
            bytes.remove_prefix(1);  // the end of the CONNECT line, not the call's
            if (bytes.empty()) {
                return;
            }
        }
        events.push_back({Event::Kind::Data, std::string(bytes)});
        tail_.append(bytes);
        if (EndsData(tail_)) {
            // Whoever said it (the modem, or a far end in the call's data), the blocker makes
            // it so: it hangs up and configures the modem anew, and reads no answer before.
            Restart(now, ops);
            events.push_back({Event::Kind::DataEnded, {}});
        } else if (tail_.size() > kDataTail) {
            tail_.erase(0, tail_.size() - kDataTail);
        }
        return;
    }
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const char c = bytes[at];
        if (state_ == State::Data || state_ == State::Settling || state_ == State::NotAnswering ||
            (state_ == State::Configuring && kSteps[step_].kind == Step::Kind::Drain)) {
            // A CONNECT ended the lines (the rest of this read is the call's), or the link
            // started anew: the rest is nobody's answer.
            FromModem(bytes.substr(at), now, ops, events);
            return;
        }
        if (c == '\r' || c == '\n') {
            if (!partial_.empty()) {
                Line(std::exchange(partial_, {}), now, ops, events);
                lineFeedDue_ = c == '\r';
            }
            continue;
        }
        partial_.push_back(c);
        if (state_ == State::Prompt && (partial_ == "> " || partial_ == ">")) {
            // The prompt has no line end; a modem may send the blank after it later.
            partial_.clear();
            state_ = State::Busy;
            events.push_back({Event::Kind::Prompt, {}});
        } else if (partial_.size() >= kMaxModemLine) {
            Line(std::exchange(partial_, {}), now, ops, events);
        }
    }
}

void ModemLink::Line(const std::string& line, Clock::time_point now, std::vector<Op>& ops,
                     std::vector<Event>& events) {
    const Body body = BodyAfter(line, record_.messageFormat);
    if (state_ == State::Configuring) {
        if (body != Body::None) {
            OutOfStep(now, ops, events);  // a message's lines are no answer
        } else {
            ConfigLine(line, IsFinal(line), now, ops, events);
        }
        return;
    }
    if (IsEcho(line)) {
        suspect_ = true;  // the modem echoes: it is not as configured
        return;
    }
    if (line.find_first_not_of("> ") == std::string::npos) {
        return;  // a message's further prompts, the blank behind one
    }
    const bool outstanding = state_ == State::Busy || state_ == State::Prompt;
    if (state_ == State::Waiting && IsFinal(line) && !EndsCall(line)) {
        // The answer before went on: the command waiting for a quiet modem is given up, and
        // the modem's answers are out of step (below).
        GiveUp(events);
    }
    if (body == Body::Text) {
        // Nothing the modem says is read until it has been quiet: the program gets the header,
        // a command waiting for its answer is given up, and a call being placed is hung up.
        events.push_back(
            {outstanding && !Announces(line) ? Event::Kind::Info : Event::Kind::Unsolicited, line});
        Unframed(now, ops, events);
        return;
    }
    const bool messageLine = std::exchange(bodyNext_, false) && IsHex(line);
    if (!messageLine && body == Body::Hex && Announces(line)) {
        bodyNext_ = true;
    }
    if (!outstanding && !messageLine && IsFinal(line) && !EndsCall(line)) {
        // An answer while nothing is asked: the modem's answers are out of step with what was
        // sent (one came late). Nothing it says is read as an answer until it is configured
        // again, and a CONNECT nobody asked for is hung up.
        if (StartsWith(line, "CONNECT")) {
            Restart(now, ops);
        } else {
            Reconfigure(now, ops);  // what else it has to say is drained first
        }
        return;
    }
    if (!IsFinal(line)) {
        printed_ = true;
    }
    if (!outstanding || messageLine || bodyNext_ || line == "RING" || StartsWith(line, "+CRING")) {
        events.push_back({Event::Kind::Unsolicited, line});
        return;
    }
    if (!IsFinal(line)) {
        events.push_back({Event::Kind::Info, line});
        return;
    }
    if (StartsWith(line, "CONNECT") && PlacesCall(effect_)) {
        state_ = State::Data;
        tail_.clear();
        ppp_ = effect_ == Effect::DataCall;
        escapeLead_ = false;
    } else if (StartsWith(line, "CONNECT")) {
        // CONNECT to something that is no call the blocker placed (a maker's TCP session, say):
        // whatever the modem is connected to now could answer a configuration in its place.
        // It is hung up, and the configuration starts from the drain.
        deadline_.reset();
        events.push_back({Event::Kind::Final, "NO CARRIER"});
        Restart(now, ops);
        return;
    } else {
        state_ = State::Ready;
    }
    deadline_.reset();
    events.push_back({Event::Kind::Final, line});
}

void ModemLink::GiveUp(std::vector<Event>& events) {
    if (state_ == State::Busy || state_ == State::Prompt || state_ == State::Waiting) {
        events.push_back({Event::Kind::Final, PlacesCall(effect_) ? "NO CARRIER" : "ERROR"});
        state_ = State::Ready;
        deadline_.reset();
    }
}

void ModemLink::Unframed(Clock::time_point now, std::vector<Op>& ops,
                         std::vector<Event>& events) {
    GiveUp(events);
    Restart(now, ops);
}

void ModemLink::ConfigLine(const std::string& line, bool final, Clock::time_point now,
                           std::vector<Op>& ops, std::vector<Event>& events) {
    if (!final) {
        if (step_ == kS2Query && !line.empty() && line.find_first_not_of("0123456789") ==
                                                      std::string::npos && line.size() <= 3) {
            ++answered_;
            const int value = std::stoi(line);
            if (value > 127) {
                liveEscape_.reset();
            } else {
                liveEscape_ = static_cast<char>(value);
                fresh_.escapeOff = false;
            }
        } else if (step_ == kFormatQuery && StartsWith(line, "+CMGF:")) {
            ++answered_;
            const std::string value = Unquoted(line.substr(6));
            fresh_.mobile = true;
            fresh_.messageFormat = value == "1" ? 1 : value == "0" ? 0 : -1;
        } else if (step_ == kCharsetQuery && StartsWith(line, "+CSCS:")) {
            ++answered_;
            fresh_.charset = Unquoted(line.substr(6));
        }
        return;
    }
    const bool ok = line == "OK";
    if (kSteps[step_].kind == Step::Kind::Required && !ok) {
        // What a hang-up or an earlier command left (NO CARRIER, ERROR) is no answer to the
        // first line: only its OK counts, and without one in time the modem is not answering.
        return;
    }
    if (kSteps[step_].kind == Step::Kind::Query && answered_ > (ok ? 1 : 0)) {
        // The line twice, or the line and an error: this answer belongs to another line. Start
        // again from the drain.
        OutOfStep(now, ops, events);
        return;
    }
    if (step_ == kDtrSet) {
        fresh_.hangsUpOnDtr = ok;
    }
    if (step_ == kS2Set) {
        fresh_.escapeOff = ok;
    }
    if (step_ == kFormatQuery && !ok) {
        // An error of the message service (no SIM yet, its PIN, busy) is a mobile modem's that
        // cannot say its format now; a plain ERROR is a modem without messages.
        fresh_.mobile = StartsWith(line, "+CMS ERROR") || StartsWith(line, "+CME ERROR");
        fresh_.messageFormat = -1;
    }
    ++step_;
    ConfigStep(now, ops);
    if (state_ == State::Ready) {
        events.push_back({Event::Kind::Ready, {}});
    }
}

void ModemLink::Tick(Clock::time_point now, std::vector<Op>& ops, std::vector<Event>& events) {
    if (!deadline_ || now < *deadline_) {
        return;
    }
    switch (state_) {
        case State::Settling:
            Begin(0, now, ops);
            if (state_ == State::Ready) {
                events.push_back({Event::Kind::Ready, {}});
            }
            break;
        case State::Configuring:
            if (kSteps[step_].kind == Step::Kind::Required) {
                state_ = State::NotAnswering;
                deadline_ = now + kRetryTime;
                events.push_back({Event::Kind::NotAnswering, {}});
            } else if (kSteps[step_].kind == Step::Kind::Drain) {
                printed_ = printed_ && now < heard_ + kQuietTime;  // quiet, or the cap
                ++step_;
                ConfigStep(now, ops);
            } else {
                // An answer that does not come in time may come later, as the answer to the
                // next line: start again from the drain.
                OutOfStep(now, ops, events);
            }
            break;
        case State::NotAnswering:
            Restart(now, ops);
            break;
        case State::Waiting:
            if (now >= heard_ + kQuietTime) {
                Write(std::exchange(waiting_, {}), now, ops);
            } else {
                GiveUp(events);  // a modem that never falls quiet gets no call
            }
            break;
        case State::Busy:
        case State::Prompt:
            // Given up: the command's answer never came.
            events.push_back({Event::Kind::Final, "ERROR"});
            Restart(now, ops);
            break;
        default:
            deadline_.reset();
            break;
    }
}

}  // namespace kestrine::driver
