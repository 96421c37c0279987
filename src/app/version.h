#pragma once
#include <QString>

inline const QString kApplicationName = QStringLiteral("SPODES_to_Varnok");
inline const QString kApplicationVersion = QStringLiteral("1.0.2");
inline const QString kBuildDate = QStringLiteral("15.03.2024");
inline const QString kBuildTime = QStringLiteral("12:17");

// "1.0.2 Build: 15.03.2024 12:17"
inline QString full_version_text()
{
    return kApplicationVersion + QStringLiteral(" Build: ") + kBuildDate + QStringLiteral(" ") + kBuildTime;
}

// The commit the program was built from ("-dirty" with changes not committed), or "unknown" for a
// tree built outside a git clone. Written at build time.
QString build_commit();
