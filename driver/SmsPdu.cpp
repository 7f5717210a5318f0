/*
 * Reads the destination number out of an SMS SUBMIT PDU given in hex, and rebuilds that PDU behind
 * an empty service-centre part. Octets turns the hex into bytes. SubmitDestinations and
 * WithTheModemsCentre then apply the same two size tests: the service-centre part plus the
 * announced length, or the announced length alone. This way the PDU passed on is read the way it
 * was judged. Destination decodes the address field at the chosen offset, and DialledInternational
 * judges its type-of-address octet.
 */
#include "driver/SmsPdu.h"

#include <cstdint>
#include <optional>

namespace kestrine::driver {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Two hex characters make one octet, high nibble first. An odd length or any non-hex character
// gives nullopt. Empty hex gives an empty vector, which both callers reject.
std::optional<std::vector<std::uint8_t>> Octets(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> octets;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexDigit(hex[i]);
        const int low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        octets.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return octets;
}

// The destination of the SUBMIT that starts at `at`, or nothing.
std::optional<std::string> Destination(const std::vector<std::uint8_t>& pdu, std::size_t at) {
    // The first octet, the reference, the digit count and the type octet must all be present, and
    // the low two bits of the first octet must be 01, meaning SUBMIT.
    if (at + 4 > pdu.size() || (pdu[at] & 0x03) != 0x01) {
        return std::nullopt;
    }
    const std::size_t digits = pdu[at + 2];
    const auto international = DialledInternational(pdu[at + 3]);
    // Digits come two to an octet after the type octet, so 11 digits need (11+1)/2 = 6 more
    // octets.
    if (digits == 0 || digits > 20 || !international || at + 4 + (digits + 1) / 2 > pdu.size()) {
        return std::nullopt;
    }
    static constexpr char kSemiOctet[] = "0123456789*#ABC";
    std::string number = *international ? "+" : "";
    for (std::size_t k = 0; k < digits; ++k) {
        const std::uint8_t octet = pdu[at + 4 + k / 2];
        // Semi-octets are swapped, with even digits in the low nibble: the octet 0x21 yields '1'
        // and then '2'.
        const int semi = k % 2 == 0 ? (octet & 0x0F) : (octet >> 4);
        if (semi == 0x0F) {
            return std::nullopt;  // filler inside the announced digits
        }
        number.push_back(kSemiOctet[semi]);
    }
    return number;
}

}  // namespace

std::optional<bool> DialledInternational(int typeOfAddress) {
    // For example, 0x91 has type 1 and plan 1, giving true. 0x81 gives false. 0xD0 (type 5) gives
    // nullopt, as does any value without bit 7 set.
    const int type = (typeOfAddress >> 4) & 0x07;
    const int plan = typeOfAddress & 0x0F;
    if (typeOfAddress < 0x80 || typeOfAddress > 0xFF || type > 2 || plan > 1) {
        return std::nullopt;
    }
    return type == 1;
}

std::string WithTheModemsCentre(std::string_view hex, int announcedLength) {
    const auto pdu = Octets(hex);
    if (!pdu || pdu->empty() || announcedLength <= 0) {
        return std::string(hex);
    }
    // centre counts the length octet itself, so it is at least 1, and the two size tests below can
    // never both hold.
    const std::size_t centre = 1 + std::size_t{(*pdu)[0]};
    const auto length = static_cast<std::size_t>(announcedLength);
    if (centre + length == pdu->size()) {
        return "00" + std::string(hex.substr(2 * centre));
    }
    return length == pdu->size() ? "00" + std::string(hex) : std::string(hex);
}

std::vector<std::string> SubmitDestinations(std::string_view hex, int announcedLength) {
    std::vector<std::string> destinations;
    const auto pdu = Octets(hex);
    if (!pdu || pdu->empty()) {
        return destinations;
    }
    if (announcedLength <= 0) {
        return destinations;
    }
    const auto length = static_cast<std::size_t>(announcedLength);
    // Because centre is at least 1, at most one of the two readings matches the PDU's size, so at
    // most one destination is returned.
    const std::size_t centre = 1 + std::size_t{(*pdu)[0]};
    if (centre + length == pdu->size()) {
        if (const auto withCentre = Destination(*pdu, centre)) {
            destinations.push_back(*withCentre);
        }
    }
    if (length == pdu->size()) {
        if (const auto without = Destination(*pdu, 0)) {
            destinations.push_back(*without);
        }
    }
    return destinations;
}

}  // namespace kestrine::driver
