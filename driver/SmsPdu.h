#pragma once
// Where an SMS in PDU mode goes (AT+CMGS=<length>, then the PDU in hex up to Ctrl-Z).
//
// The hex is read as 3GPP TS 27.005 and 23.040 lay it out: first the service centre part (its
// length octet, then that many octets; a length of 0 leaves the choice to the modem), then the
// message of <length> octets: its first octet (message type 01: SUBMIT), a reference, the
// destination's length in digits, its type of number, and its digits in swapped semi-octets
// padded with F (A is '*', B '#', C to E are the dial digits A to C). A '+' leads an
// international number (type of number 1); an alphanumeric destination is no number at all.
//
// Some modems take the message without a service centre part: where the announced length is
// the whole PDU, it is read that way too. A PDU whose size fits neither reading (the service
// centre part and <length> octets, or <length> octets alone) is not read at all: a modem could
// find the message anywhere in it (the last <length> octets, say). Every reading that makes
// sense is returned, so that a caller can insist that all of them are allowed; none means the
// PDU cannot be read.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrine::driver {

std::vector<std::string> SubmitDestinations(std::string_view hex, int announcedLength);

// The PDU as the modem gets it: the message that was read (in either reading above) behind an
// empty service centre part ("00": the modem's own centre, which +CSCA sets and the judge
// checks). Every modem then reads it in 27.005's layout, the one way it was judged, and sends
// it only through a centre the allowed list or the SIM named.
std::string WithTheModemsCentre(std::string_view hex, int announcedLength);

// A type-of-address octet (23.040, 24.008: type of number in bits 7-5, numbering plan in
// bits 4-1), the one reader for text and PDU mode: a number the network dials is of type
// unknown, international or national, in plan unknown or ISDN/telephony; true where it is
// international. nullopt for anything else (network-specific, alphanumeric, abbreviated, a
// private or data plan): no number the allowed list can name.
std::optional<bool> DialledInternational(int typeOfAddress);

}  // namespace kestrine::driver
