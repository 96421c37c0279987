#include "dlms/error.h"

namespace dlms {

std::string error_message(int code)
{
    switch (code) {
    case Ok: return "Success";
    case Incomplete: return "Reply is incomplete, more data needed";
    case RejectedFrame: return "Frame rejected by the meter";
    case UnacceptableFrame: return "Unacceptable frame";
    case ResendLastFrame: return "The meter did not receive the last frame";
    case HardwareFault: return "Hardware fault";
    case TemporaryFailure: return "Temporary failure";
    case ReadWriteDenied: return "Read-write denied";
    case ObjectUndefined: return "Object undefined";
    case ObjectClassInconsistent: return "Object class inconsistent";
    case ObjectUnavailable: return "Object unavailable";
    case TypeUnmatched: return "Type unmatched";
    case ScopeOfAccessViolated: return "Scope of access violated";
    case DataBlockUnavailable: return "Data block unavailable";
    case LongGetAborted: return "Long get aborted";
    case NoLongGetInProgress: return "No long get in progress";
    case OtherReason: return "Other reason";
    case LogicalNameReferencingRefused: return "Meter does not accept logical name referencing";
    case InvalidParameter: return "Invalid parameter";
    case MalformedData: return "Malformed data";
    case LimitExceeded: return "Size or nesting limit exceeded";
    case UnexpectedReply: return "Unexpected reply";
    case BlockSequenceError: return "Data block out of sequence";
    case ExceptionResponse: return "Exception response from the meter";
    case ConfirmedServiceError: return "Confirmed service error from the meter";
    case AssociationRejected: return "Association rejected";
    case AuthenticationFailed: return "Authentication failed";
    case WrongState: return "Request does not fit the session state";
    case UnsupportedFeature: return "Unsupported feature";
    case NoSuchAttribute: return "No such attribute or method";
    case CryptoFailure: return "Cryptographic operation failed";
    case CipheredApduRefused: return "Ciphered APDU refused: authentication tag does not match";
    case ReplayRefused: return "Ciphered APDU refused as a replay: invocation counter not increasing";
    case CipheringRequired: return "Plain APDU refused: the security policy requires ciphering";
    case UnsupportedSecurityControl: return "Unsupported security control byte";
    case InvocationCounterExhausted: return "No invocation counter available for the key";
    default: break;
    }
    if (code > 0 && code <= 255)
        return "Data access error " + std::to_string(code);
    return "Unknown error " + std::to_string(code);
}

}  // namespace dlms
