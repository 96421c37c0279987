#pragma once
// Result codes shared by every call of the stack. 0 is success; the values below are part of the
// contract with the service (it compares against them), so never renumber them.
#include <string>

namespace dlms {

enum ErrorCode : int {
    Ok = 0,
    Incomplete = -1,          // the reply needs more frames/bytes
    RejectedFrame = -2,       // the meter answered DM or FRMR
    UnacceptableFrame = -3,   // a well-formed frame that does not fit the link state
    ResendLastFrame = -4,     // the meter's RR says it never got our last I-frame: send it again

    // Data-access-result / action-result codes, as the meter sends them (1..250).
    HardwareFault = 1,
    TemporaryFailure = 2,
    ReadWriteDenied = 3,
    ObjectUndefined = 4,
    ObjectClassInconsistent = 9,
    ObjectUnavailable = 11,
    TypeUnmatched = 12,
    ScopeOfAccessViolated = 13,
    DataBlockUnavailable = 14,
    LongGetAborted = 15,
    NoLongGetInProgress = 16,
    OtherReason = 250,

    // The meter refused the association because it does not accept logical-name referencing.
    LogicalNameReferencingRefused = 276,

    // The stack's own failures.
    InvalidParameter = 300,      // a caller argument cannot be encoded
    MalformedData = 301,         // bytes that do not follow A-XDR/BER/HDLC rules
    LimitExceeded = 302,         // nesting depth, element count or size above the stack's bounds
    UnexpectedReply = 303,       // the reply does not answer the request in flight
    BlockSequenceError = 304,    // a GET block arrived out of order
    ExceptionResponse = 305,     // the meter answered with an Exception-Response
    ConfirmedServiceError = 306, // the meter answered with a Confirmed-Service-Error
    AssociationRejected = 307,   // AARE result not accepted
    AuthenticationFailed = 308,  // wrong password, refused or wrong f(CtoS)
    WrongState = 309,            // the call does not fit the session's state
    UnsupportedFeature = 310,    // mechanism, service or data type that the stack does not offer
    NoSuchAttribute = 311,       // attribute or method index unknown to the object
    CryptoFailure = 312,         // OpenSSL failed
    CipheredApduRefused = 313,   // wrong authentication tag: wrong key or altered bytes
    ReplayRefused = 314,         // an invocation counter that repeats or goes back
    CipheringRequired = 315,     // a plain APDU where the security policy asks for ciphering
    UnsupportedSecurityControl = 316,  // suite, key set or compression this stack does not offer
    InvocationCounterExhausted = 317   // no invocation counter left (or none reserved) for the key
};

// A short English text for any code above; unknown codes get a generic text with the number.
std::string error_message(int code);

}  // namespace dlms
