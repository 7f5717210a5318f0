#pragma once
// The dial blocker: sits between a dialling program and its modem, and owns the dialogue
// between them. Its one promise: a number that is not allowed never reaches the modem,
// whatever bytes the program writes.
//
// The rule that keeps it: the modem hears only lines the blocker wrote, in a configuration the
// blocker set and read back. It does not watch the program's bytes go by and guess what the
// modem makes of them; it ends the program's dialogue and starts its own:
//   - ProgramSide.h reads the program's bytes as a modem would (its own S3, S5, 8th bit
//     cleared, control characters dropped), echoes and words every answer as the program's
//     settings ask; those settings are never sent to the modem.
//   - AtCommand.h is the one grammar. A line it cannot read is answered ERROR; nothing of it
//     is sent.
//   - DialJudge.h decides each command from its parsed form and from what the modem confirmed
//     (ModemRecord): forward (re-encoded), keep (the program's settings), refuse or ERROR.
//     Before anything of a line is sent, the whole line is judged; a refused command refuses
//     the line. Each command is judged again just before it is sent, against the record as it
//     stands then.
//   - ModemLink.h writes "AT<command>\r", one command at a time, the next only after the
//     modem's final result; it configured the modem first (no echo, verbose results, CR LF,
//     escape sequence off) and configures it again after resets, a maker's command, a hang-up
//     and a reopen.
//
// Proof sketch. The modem's command interpreter receives only (a) the configuration lines,
// (b) "AT" + a judged canonical command + CR, (c) message content after the modem's own "> "
// prompt, checked first and ended by the blocker's own Ctrl-Z, (d) a CR to abort a call being
// placed, (e) data-mode bytes, each whole: a program's flush never reaches the device's queues,
// which hold these lines and the modem's answers; a call's data still queued when the call
// ends is dropped before the hang-up, whose DTR drop only its own timer ends; and the modem is
// read whenever it speaks, whatever the program does (what the program does not take is
// dropped on its side, ComPort), so no end of a call waits unread while the call's data goes
// on, and no answer comes late to a line it was not meant for. (a)-(d) carry no dial the judge did
// not allow: a canonical command holds only characters the judge emitted, one command per line,
// nothing the program typed that the grammar did not read; outside quotes it holds a D only where the judge allowed
// a dial or in a name that holds one (DialJudge.h), so even a modem that reads a command only as
// far as it knows it and runs the rest as commands finds no other dial; and dial strings stay
// within a modem's buffer (kMaxDialString). Message content goes only behind the modem's own
// "> " at the start of a line, the answer to the command just sent. (b) to (e) rest on the
// link reading the modem's results as the modem meant them: it reads only lines the
// configured modem frames, one outstanding command at a time, and never text whose end it
// cannot find (a message in text mode, which anyone may send: the link gives the command up,
// hangs up and configures anew, ModemLink.h), so no line another chose is taken for a
// result. For
// (e): the blocker passes bytes only in data mode, which it enters on a CONNECT that is the
// modem's final result to a call it sent, and leaves at NO CARRIER anywhere in the modem's
// bytes or at a final result on a line of its own (a +CGDATA session ends with OK in command
// state), and always into its own hang-up and a fresh configuration, so that a far end that
// says these words cannot answer for the modem (ModemLink.h); the modem's own escape is off
// (S2=128, read back), and whatever S2 holds (it refused 128, or a reset nobody here saw gave
// back 43) the modem never hears silence right after a '+' or its kept escape character, in 7
// bits: such a byte at the end of the program's data waits for its next byte (PassData), and an
// escape needs that silence. So the program cannot bring the modem to command mode from data
// mode; the program's escape is the blocker's (online command state, below). A call the modem
// connects while it echoes (not as configured) is hung up at once.
//
// Modes of the program's side (mode_), and what moves between them:
//   Configuring   --modem answered the configuration-->  Command
//   Configuring   --it did not-->                       NotAnswering (retried every 5 s)
//   NotAnswering  --it answers-->                       Command
//   Command       --a line to send-->                   Executing
//   Executing     --final result, line done-->          Command (held input then read)
//   Executing     --+CMGS/+CMGW/+CMGC: own "> "-->      MessageText
//   MessageText   --Ctrl-Z: judged and sent, or refused--> Executing / Command
//   Executing     --CONNECT to a call it sent-->        Data
//   Data          --program's escape (S2, S12)-->       OnlineCommand (the modem stays online)
//   OnlineCommand --O-->  Data;   --H--> Executing (hang-up, configure) --> Command
//   Data, OnlineCommand --NO CARRIER, a final result-->  Configuring (hang-up, configure)
//   any           --program hangs up (B0, last close)--> Configuring (hang-up, configure)
// What the program wrote and was not yet read when it hung up is never sent (nobody hears the
// answers), but a refusal in it is reported (ReportUnread).
// While Executing or Configuring the program's bytes are held (bounded) and read as soon as
// the line is done; a byte during a call being placed aborts it, as it would at a modem.
// NotAnswering refuses every line: ERROR, a dial NO CARRIER (a number not allowed is still
// reported as refused).
//
// What is refused, and how it is answered (after the echo, as the program's settings word it):
//   - a dial (D, +CDV, +CDU) of a number that is not allowed: NO CARRIER. L redials and S=n
//     dials a stored number only from the record (what this blocker sent and the modem took),
//     re-encoded as the number itself; > (phonebook), ! (hook flash) and quoted dial strings
//     are refused. A dial ended with ';' is sent only when its number is allowed itself; one
//     that merely leads to an allowed number is held here (OK to the program) and sent whole
//     with the dial that completes it, so no modem ever holds part of a number, whatever it
//     makes of ';' (on a mobile modem - it answered AT+CMGF? - ';' makes a voice call, and
//     nothing is held). A dial after a ';' the modem took must be allowed both as the call's
//     continuation and as a call of its own. Packet-data calls (*98...#, *99...#, +CGDATA) go
//     to the operator: passed.
//   - a text message (+CMGS, +CMGC) to a number that is not allowed, or a PDU that cannot be
//     read: +CMS ERROR: 302 (304), after the blocker's own prompt and the content up to
//     Ctrl-Z; only then does the modem get the command and, after its own prompt, the content.
//   - +CMSS without an allowed destination; +CUSD, +CCFC, +CCFCU, +CTFR to codes or numbers
//     that are not allowed (a type of address 145 makes a number international): +CMS ERROR:
//     302, +CME ERROR: 3. Any message while the modem has not said its format (+CMGF:).
//   - a number that is not allowed kept for the modem to dial (&Zn=): ERROR.
//
// Limits. Data mode passes bytes: a modem that leaves data mode without a final result (or, with a
// modem that cannot switch its escape off, one that escapes in another way than three of its escape
// character) could take data as commands; and bytes on their way when the modem returns to command
// state (the program's PPP ends a packet session, which ends with OK; a far end or the line ends a
// call) reach it before its result is read here. In a PPP packet session they carry no command
// (ModemLink::SendData escapes A, T and '/'); in a circuit call's data and a raw-IP session they go
// as the program wrote them, so a program that makes the far end hang up while it writes command
// lines could have one read in the moment the modem is back; a far end that sends a final result on
// a line of its own ends data mode here (stricter, the session breaks). A modem's answer that comes
// later than the blocker waits is taken for the next command's if that command is sent before it
// arrives; the next answer to nothing sets the configuration anew (ModemLink.h). A modem that
// printed "> " at the start of a line in answer to +CMGS without taking text would read the content
// as commands. The makers' own commands are sent as written (DialJudge.h says what a modem that
// skips an unknown prefix character could make of them). Character sets other than GSM, IRA and
// UCS2 are not decoded: numbers in them are refused. A modem that does not take CR as its line end
// at attach (a stored profile with another S3) does not answer the configuration, and every dial on
// it is refused. The call held after ';' is forgotten when the modem answers H with OK; a mobile
// modem told to ignore H for voice calls (+CVHU=1) answers OK and keeps the call, so a dial allowed
// on its own could continue it: all it can reach is an allowed number followed by the digits of
// another (on a modem that continues a held call with a new dial). Text the modem prints that the
// blocker did not check when it was written (a network's +CUSD answer or operator name, a caller's
// name, phonebook names stored before the blocker was there) is trusted to hold no line end: with
// one, a line of it that reads as a result could end an answer early, and where the modem pauses in
// mid-answer for longer than the blocker waits for quiet (a listing read from the SIM record by
// record), the rest could answer the next command. The program's line speed and framing are the
// real device's too; any change of them is a hang-up, and the modem is configured anew at them. A
// message in text mode cannot be read through the blocker (+CMGR, +CMGL are given up; PDU mode
// can). A maker's tone command in an allowed call sends tones to that call, as +VTS does. A mobile
// modem that answers AT+CMGF? with a plain ERROR while its SIM is not ready is taken for a line
// modem, whose dials keep their pauses. The blocker's hang-up is a DTR drop: a modem that refused
// &D2 is given no call (the call could outlast the hang-up, and a far end that said NO CARRIER in
// its data would hear the configuration and could answer it); one that takes &D2 and ignores DTR
// all the same (a cable without the line, a USB modem that ignores the control request, a maker's
// register that asks for a longer drop than the blocker's) is taken at its word: reading DCD after
// the hang-up, where the device reports it, would check it (not built). Extended commands of the
// standard families that the table does not name are forwarded (DialJudge.h), not refused by
// default; a reset under such a name (a maker's +CRESET) shows only when the modem next echoes.
// A modem that stops the line by flow control right after a '+' for longer than its guard time
// hears that silence all the same. The modem is never held back for a program that does not
// read: what the program does not take beyond a queue's worth is lost to it (ComPort), as on a
// serial port that overruns. A line modem's dial keeps its pauses (',' for S8 seconds, W,
// @: an outside line's "9," needs them): an exchange that connects the digits it has after a
// long silence could be given a leading part of an allowed number. Numbers a modem stored before
// the blocker was there are not cleared; a modem set to dial one by itself (when DTR comes up)
// would dial it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/AllowList.h"
#include "driver/DialJudge.h"
#include "driver/ModemLink.h"
#include "driver/ProgramSide.h"

namespace kestrine::driver {

class DialFilter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxLine = ProgramSide::kMaxLine;
    static constexpr std::size_t kMaxPending = 2 * kMaxLine;  // held while a line runs
    static constexpr std::size_t kMaxContent = 2 * kMaxLine;  // a message's content
    // The most escape-like bytes a call's data may end in, held for the byte that ends them
    // (PassData); a program that sends more in a row is hung up.
    static constexpr std::size_t kMaxHeldTail = 64 * 1024;

    struct Action {
        enum class Kind {
            ToModem,      // bytes for the modem
            ToProgram,    // bytes for the program
            Blocked,      // a refusal to report: the number
            HangUpModem,  // drop DTR (the virtual modem: hang up)
            Notice        // something the driver's log should say
        };
        Kind kind;
        std::string bytes;
        bool dropsData = false;  // HangUpModem out of a call: its data still queued is dropped
    };

    // `settle`: how long a hang-up takes at the modem (DTR down) before it is spoken to again.
    explicit DialFilter(const AllowList& allowed, Clock::duration settle = {})
        : allowed_(allowed), link_(settle) {}

    // The port is attached: hang up whatever call was left and configure the modem.
    void Attach(Clock::time_point now, std::vector<Action>& actions);
    // Bytes the program wrote.
    void FromProgram(std::string_view bytes, Clock::time_point now, std::vector<Action>& actions);
    // In data mode, bytes that need no look: true when they may go to the modem as they are.
    bool PassesUnseen(std::string_view bytes, Clock::time_point now);
    // Bytes the modem sent.
    void FromModem(std::string_view bytes, Clock::time_point now, std::vector<Action>& actions);
    void Tick(Clock::time_point now, std::vector<Action>& actions);
    std::optional<Clock::time_point> NextDeadline() const;
    // The program hung up (B0) or closed the port: hang up and configure anew.
    void HangUp(Clock::time_point now, std::vector<Action>& actions);

    bool InDataMode() const { return mode_ == Mode::Data; }
    bool ModemAnswers() const { return link_.Answering(); }
    // Program bytes held of a command line (an unfinished line, input waiting for a line to end,
    // a message): none, and the program's next byte begins a line.
    std::size_t HeldOfLine() const { return program_.Held() + pending_.size() + content_.size(); }
    // Every program byte held: those and the escape-like end of a call's data.
    std::size_t Held() const { return HeldOfLine() + heldTail_.size(); }

private:
    enum class Mode { Configuring, NotAnswering, Command, Executing, MessageText, Data, OnlineCommand };

    void Feed(char byte, Clock::time_point now);
    // Hang up (the program's B0 or close, a call's data it cannot pass) and configure anew.
    void EndCall(Clock::time_point now);
    void ReadPending(Clock::time_point now);
    void DataFromProgram(std::string_view bytes, Clock::time_point now);
    // Data for the modem, never ending in a byte its escape could be made of (PassData).
    void PassData(std::string bytes);
    bool MayEscapeModem(char c) const;
    void EnterOnlineCommand();
    void RunLine(const std::string& text, Clock::time_point now);
    void RunOnlineLine(const AtLine& line, Clock::time_point now);
    void RunPlan(Clock::time_point now);
    void Finish(const std::string& word, Clock::time_point now);
    // At a hang-up: refusals in what the program wrote and was never read.
    void ReportUnread();
    void Refuse(const Verdict& verdict);
    void MessageByte(char c, Clock::time_point now);
    void Events(Clock::time_point now);
    void OnFinal(const std::string& word, Clock::time_point now);
    void Apply(std::vector<ModemLink::Op>& ops);
    void ToProgram(const std::string& bytes);

    const AllowList& allowed_;
    ProgramSide program_;
    ModemLink link_;
    Mode mode_ = Mode::Configuring;
    std::vector<Action>* actions_ = nullptr;  // of the call under way
    std::vector<ModemLink::Op> ops_;
    std::vector<ModemLink::Event> events_;

    std::string pending_;      // program bytes that came while a line ran
    std::string lastLine_;     // for A/
    std::deque<AtCommand> plan_;  // the rest of the line under way
    std::string lineFinal_ = "OK";
    std::string info_;
    Verdict current_;          // the command the modem is running
    bool aborted_ = false;     // a key aborted the call being placed
    bool resetProgram_ = false;
    // A message the program is typing after the blocker's prompt.
    MessageKind messageKind_ = MessageKind::None;
    ExtendedArgs messageArgs_;
    std::string content_;
    bool contentOverflow_ = false;
    bool swallow_ = false;  // a refused text message's text, dropped
    // Data mode: the program's escape (S2 three times, S12 guard times), and what is kept back
    // so that the modem's own escape never completes (PassData).
    Clock::time_point lastData_{};
    std::string heldEscape_;
    int escapeRun_ = 0;
    std::optional<Clock::time_point> escapeAt_;
    std::string heldTail_;  // escape-like bytes that ended the program's data, sent with the next
    bool notAnsweringSaid_ = false;
    bool noHangUpSaid_ = false;  // the notice that calls are refused, given once per port
};

}  // namespace kestrine::driver
