#pragma once
// The modem side of the dial blocker: the only writer of what the modem hears.
//
// It brings the modem to a configuration of its own and reads the answers before anything of
// the program's reaches it - at attach, after every reset the program asks for, after a
// maker's command nobody here knows, after a hang-up and after a reopen:
//   hang up (DTR drop; not after a reset or a maker's command), Escape (ends a message prompt
//   left open), drain (what the modem says until it has been quiet for a moment answers
//   nothing sent: every configuration starts here, so text the modem still prints, a
//   message's say, never answers a line of it), then
//   ATE0V1Q0S3=13S4=10S5=8   required: no echo, verbose results, CR LF framing, CR ends lines
//   ATH                      after a hang-up: a call the modem kept in command state, DTR
//                            ignored (a voice call, a dial held with ';'), ends too
//   AT&D2                    DTR drop hangs up: the blocker's way to end a call (a modem
//                            that refuses it is given no call, ModemRecord::hangsUpOnDtr)
//   ATS2=128, ATS2?          escape sequence off, read back (refused, or read back
//                            below 128: the modem is given no call, ModemRecord::escapeOff)
//   AT+CMEE=1                numeric extended errors
//   AT+CMGF?, AT+CSCS?       a mobile modem: its message format and character set, learnt
//                            only here (after the program's +CMGF= and +CSCS= too) (no
//                            +CMGF: line, no format known: no message is sent; a +CMS or
//                            +CME error, as before its SIM is ready: mobile all the same)
// Answers are read in step with the lines: a query's information line twice, or with an error,
// a line that is not answered in time, and a final result while nothing is asked (an answer
// that came late) all start the configuration again from the drain.
// Limit: a word that ends a call which the modem says of itself during the configuration (a
// modem that reports an incoming call released before it was answered with NO CARRIER) is read
// as the answer to the step under way, and the steps after it read their neighbour's answers
// until a query's answer shows the shift. A modem that refused AT&D2 or ATS2=128 could so be
// recorded as having taken it; the window is the moment between one of these lines and its
// answer, and only the caller of the line chooses it.
// A modem that does not answer OK to the required line is "not answering": every line of the
// program is refused (ERROR, a dial NO CARRIER) and the configuration is tried again every few
// seconds.
//
// Then one command at a time: Send() writes "AT<command>\r" only while Ready(), and the next
// can be sent only after the modem's final result for it (OK, CONNECT..., NO CARRIER, ERROR,
// BUSY, NO DIALTONE, NO ANSWER, +CME ERROR, +CMS ERROR), or after it is given up (a time
// limit; the link then hangs up and configures anew). Lines the modem prints meanwhile are its
// information text; lines while nothing is outstanding, and in PDU mode the line of hex digits
// after a +CMT/+CBM/+CDS header, are unsolicited. A line that starts with "AT" is an echo,
// which a configured modem does not give: the configuration is set anew after the command.
// A message in text mode (+CMT, +CBM, +CMGR, +CMGL) is text its sender chose, lines that read
// as results included, and nothing says where it ends: its header is passed on, and nothing
// after it is read. The outstanding command is given up (ERROR, NO CARRIER for a call), the
// link hangs up and configures the modem from the drain (in PDU mode a message is one line of
// hex digits, which no result reads as). A message header during the configuration starts it
// again. What the modem says after the link starts anew, in the same read too, is drained.
// Text a modem prints (a phonebook name, a network's answer) may still hold a line that reads
// as a result and so end an answer early here; its rest would then answer the next command
// (a call's CONNECT, a message's prompt, or an OK that lets the command after go out early).
// So after text the modem printed, the next command goes only to a quiet modem (Waiting: sent
// once nothing came for a moment, given up if that takes longer than a drain may); a final
// result meanwhile is an answer to nothing, the command is given up (NO CARRIER, ERROR) and
// the configuration starts anew.
//
// Data mode begins only with a CONNECT that is the final result of a command the blocker sent as a
// call (dial, answer, packet data); a CONNECT to any other command (a maker's TCP session) is hung
// up at once, before a configuration could reach whatever the modem connected to. Data mode ends at
// NO CARRIER anywhere in what the modem sends, at a final result on a line of its own
// ("\r\nOK\r\n", "\r\nERROR\r\n", "\r\n+CME ERROR", "\r\n+CMS ERROR", "\r\nBUSY\r\n" and the other
// results that end a call: 27.007 ends +CGDATA with OK when the program's PPP ends, and the modem
// is then in command state, where the program's bytes must not reach it unread), or at the
// blocker's own hang-up. Every end of data mode is followed by the blocker's own hang-up (DTR drop)
// and a configuration from the drain on: a far end that sends one of these words in the call's data
// ends the call here, and can never answer the configuration in the modem's place (which would give
// the blocker a picture of the modem the far end chose).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/DialJudge.h"

namespace kestrine::driver {

class ModemLink {
public:
    using Clock = std::chrono::steady_clock;

    // What the link does to the modem, in order.
    struct Op {
        enum class Kind { Write, HangUp };
        Kind kind;
        std::string bytes;
        bool data = false;  // a call's data, passed as it came; HangUp: out of a call
    };
    // What the modem said, for the program's side.
    struct Event {
        enum class Kind {
            Info,         // information text of the outstanding command
            Final,        // its final result (text as the modem worded it)
            Prompt,       // "> ": the message content may follow
            Unsolicited,  // RING, +CMTI, ... (a line of its own)
            Data,         // data mode bytes, as they came
            DataEnded,    // NO CARRIER (or the blocker's hang-up) ended data mode
            Ready,        // configured: commands may be sent
            NotAnswering  // the configuration was not answered
        };
        Kind kind;
        std::string text;
    };

    // `settle`: how long DTR stays down, and the modem is left alone, after a hang-up.
    explicit ModemLink(Clock::duration settle = {}) : settle_(settle) {}

    // Hang up and configure anew (attach, reopen, a lost step, the end of data mode).
    void Restart(Clock::time_point now, std::vector<Op>& ops);
    // Configure anew without hanging up (a reset or a maker's command the modem just ran: a
    // call it keeps is its own business). Every configuration starts from the drain; asked for
    // while the link configures the modem already, it changes nothing.
    void Reconfigure(Clock::time_point now, std::vector<Op>& ops);
    // One command; `call`: its CONNECT enters data mode. Only while Ready().
    void Send(const std::string& command, Effect effect, Clock::time_point now,
              std::vector<Op>& ops);
    // After a Prompt: the checked content, ended by Ctrl-Z.
    void SendContent(const std::string& content, Clock::time_point now, std::vector<Op>& ops);
    // A key from the program while a call is being placed: the modem gives the dial up.
    void AbortCall(std::vector<Op>& ops);
    // Data mode bytes of the program. In a packet session that carries PPP they go with PPP's
    // transparency (RFC 1662: an octet may always be sent as 0x7D and itself XOR 0x20, and
    // every receiver takes it back): every A, T and '/' (in 7 bits too) goes escaped, unless
    // the program's own 0x7D came just before. No "AT" or "A/" then ever reaches the modem in
    // that session: a modem the program's PPP sent back to command state (+CGDATA ends with
    // OK when the PPP ends) finds no command in what was already on its way.
    void SendData(std::string_view bytes, std::vector<Op>& ops);
    // Data mode bytes go with PPP's transparency (SendData): none may pass unseen.
    bool Transparent() const { return state_ == State::Data && ppp_; }
    // The blocker hangs up a call (ATH in online command state): DTR drop, then configure.
    void HangUp(Clock::time_point now, std::vector<Op>& ops) { Restart(now, ops); }

    void FromModem(std::string_view bytes, Clock::time_point now, std::vector<Op>& ops,
                   std::vector<Event>& events);
    void Tick(Clock::time_point now, std::vector<Op>& ops, std::vector<Event>& events);
    std::optional<Clock::time_point> Deadline() const { return deadline_; }

    bool Ready() const { return state_ == State::Ready; }
    bool Answering() const { return state_ != State::NotAnswering; }
    bool InData() const { return state_ == State::Data; }
    bool Outstanding() const { return state_ == State::Busy || state_ == State::Prompt; }
    Effect OutstandingEffect() const { return effect_; }
    // Calls only on a modem the blocker can take out of a call and end it: DTR drop hangs it
    // up (&D2) and its own escape is off (S2=128).
    bool CallsAllowed() const { return record_.hangsUpOnDtr && record_.escapeOff; }
    // The modem's escape sequence may still be on (S2=128 not read back): its escape character.
    std::optional<char> LiveEscape() const { return liveEscape_; }
    ModemRecord& Record() { return record_; }
    const ModemRecord& Record() const { return record_; }
    // The modem asked for the configuration to be set again once the outstanding command ends.
    bool ConfigurationSuspect() const { return suspect_; }

private:
    enum class State { Settling, Configuring, Ready, Waiting, Busy, Prompt, Data, NotAnswering };
    // Nothing outstanding, nothing read; the modem is left alone for `settle_`.
    void Forget(Clock::time_point now);
    // Configure from `step` (0: Escape and drain first).
    void Begin(std::size_t step, Clock::time_point now, std::vector<Op>& ops);
    void ConfigStep(Clock::time_point now, std::vector<Op>& ops);
    void Line(const std::string& line, Clock::time_point now, std::vector<Op>& ops,
              std::vector<Event>& events);
    void ConfigLine(const std::string& line, bool final, Clock::time_point now,
                    std::vector<Op>& ops, std::vector<Event>& events);
    static bool IsFinal(const std::string& line);
    static bool EndsCall(const std::string& line);
    // The answers are out of step with the lines sent: configure again from the drain.
    void OutOfStep(Clock::time_point now, std::vector<Op>& ops, std::vector<Event>& events);
    // The modem prints text whose end cannot be found: give the outstanding command up, hang
    // up and configure from the drain.
    void Unframed(Clock::time_point now, std::vector<Op>& ops, std::vector<Event>& events);
    // The command sent (or waiting to be) ends without its answer: a call NO CARRIER, else
    // ERROR.
    void GiveUp(std::vector<Event>& events);
    void Write(const std::string& command, Clock::time_point now, std::vector<Op>& ops);

    Clock::duration settle_;
    State state_ = State::Settling;
    Effect effect_ = Effect::None;
    std::optional<Clock::time_point> deadline_;
    std::size_t step_ = 0;
    int answered_ = 0;        // information lines the current query step was given
    int resyncs_ = 0;         // configurations started anew since the last Restart
    Clock::time_point drainEnd_;  // the drain's end, or the longest a command waits for quiet
    Clock::time_point heard_{};  // the modem's last byte
    std::string waiting_;        // a command held until the modem is quiet
    bool printed_ = false;  // the modem printed text, and has not been quiet since
    std::string partial_;
    bool bodyNext_ = false;     // the next line is a message's body, never a result
    bool lineFeedDue_ = false;  // a line ended with CR: an LF next is its framing
    bool suspect_ = false;
    std::optional<char> liveEscape_;
    ModemRecord record_;
    ModemRecord fresh_;  // what the configuration is learning
    std::string tail_;   // data mode: the last bytes, to find the end across reads
    bool ppp_ = false;         // data mode of a PPP packet session (SendData)
    bool escapeLead_ = false;  // the program's last data byte was PPP's escape, 0x7D
    bool hangingUp_ = true;    // the configuration follows a hang-up (Restart): ATH too
};

}  // namespace kestrine::driver
