#include "xml_nesting.h"

#include <QXmlStreamReader>

bool xml_nesting_is_safe(const QByteArray& text)
{
    // The streaming parser keeps its own stack on the heap, so it can measure any depth safely.
    QXmlStreamReader reader(text);
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            if (++depth > kMaxXmlNesting)
                return false;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    // Where it gives up, the DOM parser might go on into nesting that was never measured.
    return !reader.hasError();
}
