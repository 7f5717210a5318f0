/*
 * Formats dates and times in a POSIX locale chosen at construction. The constructor opens the
 * locale, falling back to "C", reads its date and time patterns once, and derives the time
 * separator from the time pattern. Every formatter then runs strftime_l with that locale. The
 * object owns the locale_t and frees it on destruction, which is why copying is deleted.
 */
#include "platform/LocaleTime.h"

#include <langinfo.h>

#include <array>
#include <cctype>

namespace kestrine::platform {

namespace {

// The character between hours and minutes in a strftime time pattern ("%H:%M:%S" gives ':').
char SeparatorOf(const std::string& pattern) {
    // The bound keeps pattern[i + 2] in range. The first hour directive followed by a
    // non-alphanumeric character other than '%' decides, so "%I.%M %p" gives '.', and "%H%M" falls
    // back to ':'.
    for (std::size_t i = 0; i + 2 < pattern.size(); ++i) {
        if (pattern[i] == '%' && (pattern[i + 1] == 'H' || pattern[i + 1] == 'I' ||
                                  pattern[i + 1] == 'k' || pattern[i + 1] == 'l')) {
            const char c = pattern[i + 2];
            if (c != '%' && std::isalnum(static_cast<unsigned char>(c)) == 0) {
                return c;
            }
        }
    }
    return ':';
}

}  // namespace

LocaleTime::LocaleTime(const std::string& localeName) {
    locale_ = ::newlocale(LC_TIME_MASK | LC_CTYPE_MASK, localeName.c_str(),
                          static_cast<locale_t>(nullptr));
    // newlocale returns null for a name that is not installed.
    if (locale_ == static_cast<locale_t>(nullptr)) {
        locale_ = ::newlocale(LC_TIME_MASK | LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }
    // Assigning to std::string copies the pattern at once, so it does not depend on the storage
    // nl_langinfo_l returned.
    shortDate_ = ::nl_langinfo_l(D_FMT, locale_);
    longTime_ = ::nl_langinfo_l(T_FMT, locale_);
    // Some locales give "%r" (12-hour clock with AM/PM) for the time; spell it out so the
    // separator can be found.
    if (longTime_ == "%r") {
        longTime_ = ::nl_langinfo_l(T_FMT_AMPM, locale_);
    } else if (longTime_ == "%T") {
        // "%T" means "%H:%M:%S"; spelling it out lets SeparatorOf read the ':' from the pattern.
        longTime_ = "%H:%M:%S";
    }
    timeSeparator_ = SeparatorOf(longTime_);
}

LocaleTime::~LocaleTime() {
    ::freelocale(locale_);
}

std::string LocaleTime::Format(const char* pattern, const std::tm& t) const {
    std::array<char, 256> buffer{};
    // strftime_l returns 0 when the result does not fit in 256 bytes, which gives an empty string
    // here.
    const std::size_t n = ::strftime_l(buffer.data(), buffer.size(), pattern, &t, locale_);
    return std::string(buffer.data(), n);
}

std::optional<LocaleTime::DateTime> LocaleTime::At(std::int64_t secondsSinceEpoch) const {
    if (secondsSinceEpoch <= 0) {
        return std::nullopt;
    }
    const auto seconds = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) {
        return std::nullopt;
    }
    return DateTime{ShortDate(local), LongTime(local)};
}

std::string LocaleTime::ShortDate(const std::tm& t) const {
    return Format(shortDate_.c_str(), t);
}
std::string LocaleTime::LongTime(const std::tm& t) const {
    return Format(longTime_.c_str(), t);
}
std::string LocaleTime::DayName(const std::tm& t) const {
    return Format("%A", t);
}
std::string LocaleTime::MonthName(const std::tm& t) const {
    return Format("%B", t);
}

}  // namespace kestrine::platform
