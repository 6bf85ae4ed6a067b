/*
 * Recognises the temporary names that belong to one destination: for "a.db", ".a.db-x1Y2z3.tmp"
 * matches.
 */
#include "convert/destinationfile.h"

#include <algorithm>

namespace vesk::convert {

bool isTemporaryOf(const QString& candidate, const QString& fileName) {
    const QString prefix = QStringLiteral(".%1-").arg(fileName);
    // The exact length, six random characters plus the four of ".tmp", also guarantees that the
    // slice below stays in range.
    if (!candidate.startsWith(prefix) || !candidate.endsWith(QLatin1String(".tmp")) ||
        candidate.size() != prefix.size() + 6 + 4)
        return false;
    const QStringView random = QStringView(candidate).sliced(prefix.size(), 6);
    return std::all_of(random.begin(), random.end(),
                       [](QChar c) { return c.isDigit() || (c.unicode() < 128 && c.isLetter()); });
}

} // namespace vesk::convert
