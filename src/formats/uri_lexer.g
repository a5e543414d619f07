// The URI lexer: recognises one URI text (UTF-8 bytes, one character per byte) and extracts its
// decoded components. Generated at build time with runantlr (ANTLR 2); Common::Uri drives it by
// calling mURI directly and then checks that the whole input was consumed.
//
// Mechanics worth knowing when editing:
//  - trials ((X)=>) run with actions off and append nothing to the text, so predicates inside a
//    trial see empty texts;
//  - $setText(F($getText)) would erase the text before F runs: go through a temporary;
//  - a label inside an optional sub-rule is only set when the sub-rule runs, so the action that
//    reads it stays inside the sub-rule.

header "pre_include_hpp" {
#include <cstdlib>
#include <string>
#include "formats/uri_impl.h"
}

header "post_include_cpp" {
#include <sstream>

// The lexer's one user: Common::Uri goes through UriImpl::Lex, and only this code includes the
// lexer runtime's headers (their inline functions, made in every unit that includes them, do not
// build warning-free at -O3 with GCC 12).
UriImpl::LexOutcome UriImpl::Lex(const std::string& utf8, LexedUri& out) {
    std::istringstream input(utf8);
    URIParser parser(input);
    LexOutcome outcome;
    try {
        parser.Reset();
        parser.mURI(false);
        const int next = parser.LA(1);
        if (next != antlr::CharScanner::EOF_CHAR) {
            outcome.What = LexOutcome::Kind::LeftOver;
            outcome.Symbol = static_cast<char>(next);
            return outcome;
        }
    } catch (const antlr::ANTLRException& e) {
        outcome.What = LexOutcome::Kind::Refused;
        outcome.Message = e.getMessage();
        return outcome;
    }
    out.Scheme = parser.GetScheme();
    out.User = parser.GetUser();
    out.Host = parser.GetHost();
    out.Port = parser.GetPort();
    out.Path = parser.GetPath();
    out.Query = parser.GetQuery();
    out.Fragment = parser.GetFragment();
    return outcome;
}
}

options {
    language = "Cpp";
}

class URIParser extends Lexer;
options {
    k = 1;                               // one character of lookahead; trials are explicit
    charVocabulary = '\u0000'..'\u00FF'; // bytes; 0x80-0xFF (non-ASCII UTF-8) count as letters
    testLiterals = false;
    caseSensitive = true;
}
{
public:
    void Reset() {
        scheme.clear();
        user.clear();
        host.clear();
        path.clear();
        query.clear();
        fragment.clear();
        port = -1;
    }
    const UriImpl::WString& GetScheme() const { return scheme; }
    const UriImpl::WString& GetUser() const { return user; }
    const UriImpl::WString& GetHost() const { return host; }
    int GetPort() const { return port; }
    const UriImpl::WString& GetPath() const { return path; }
    const UriImpl::WString& GetQuery() const { return query; }
    const UriImpl::WString& GetFragment() const { return fragment; }

private:
    UriImpl::WString scheme, user, host, path, query, fragment;
    int port = -1;

    static std::string LowerAscii(std::string s) {
        for (auto& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    }
    static std::string UpperAscii(std::string s) {
        for (auto& c : s)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return s;
    }
    static UriImpl::WString Decode(const std::string& s) {
        return UriImpl::ToString(UriImpl::Unescape(s));
    }
    static bool IsIPV4Octet(const std::string& s) {
        return static_cast<unsigned long>(std::strtol(s.c_str(), nullptr, 10)) <= 255;
    }
    // An empty port is 0; larger values than 65535 (strtol saturates) are refused.
    static bool IsPortNumber(const std::string& s) {
        return std::strtol(s.c_str(), nullptr, 10) <= 65535;
    }
}

URI
    :   s:SCHEME ':' h:HIER_PART
        { scheme = Decode(s->getText()); path = Decode(h->getText()); }
        ( '?' q:QUERY { query = Decode(q->getText()); } )?
        ( '#' f:FRAGMENT { fragment = Decode(f->getText()); } )?
    ;

protected SCHEME
    :   ALPHA_EXT ( '+' | '-' | '.' | DIGIT | '_' | ALPHA_EXT )+
        { std::string t = $getText; $setText(LowerAscii(t)); }
    ;

// The authority is left out of the text, so the text of HIER_PART is the path alone.
protected HIER_PART
    :   ( (SLASH SLASH) => SLASH! SLASH! AUTHORITY! PATH_ABEMPTY
        | PATH_ABSOLUTE
        | PATH_ROOTLESS
        | PATH_EMPTY
        )
    ;

protected AUTHORITY
    :   ( (USERINFO '@') => USERINFO '@' )? HOSTPORT
    ;

// The password is matched and dropped.
protected USERINFO
    :   u:USER { user = Decode(u->getText()); } ( ':' PASSWORD )?
    ;

protected USER
    :   ( SUB_DELIMS | PCT_ENCODED | UNRESERVED )*
    ;

protected PASSWORD
    :   ( SUB_DELIMS | PCT_ENCODED | ':' | UNRESERVED )*
    ;

// Letters of the host are lowered before unescaping: an escaped capital stays a capital.
protected HOSTPORT
    :   h:HOST { host = Decode(LowerAscii(h->getText())); }
        ( ':' p:PORT { IsPortNumber(p->getText()) }?
          { port = static_cast<int>(std::strtol(p->getText().c_str(), nullptr, 10)); } )?
    ;

protected HOST
    :   ( (IPV4ADDRESS) => IPV4ADDRESS
        | IP_LITERAL
        | (REG_NAME) => REG_NAME
        )
    ;

// Inside the HOST trial the octet texts are empty, so the trial checks the shape only; a value
// above 255 fails the parse when the rule runs for real.
protected IPV4ADDRESS
    :   octet1:DEC_OCTET { IsIPV4Octet(octet1->getText()) }? '.'
        octet2:DEC_OCTET { IsIPV4Octet(octet2->getText()) }? '.'
        octet3:DEC_OCTET { IsIPV4Octet(octet3->getText()) }? '.'
        octet4:DEC_OCTET { IsIPV4Octet(octet4->getText()) }?
    ;

protected DEC_OCTET
    :   ( (DIGIT DIGIT DIGIT) => DIGIT DIGIT DIGIT
        | (DIGIT DIGIT) => DIGIT DIGIT
        | DIGIT
        )
    ;

protected IP_LITERAL    : '[' ']' ;
protected REG_NAME      : ( SUB_DELIMS | PCT_ENCODED | UNRESERVED )* ;
protected PORT          : ( DIGIT )* ;
protected PATH_ABEMPTY  : ( SLASH SEGMENT )* ;
protected PATH_ABSOLUTE : SLASH ( SEGMENT_NZ ( SLASH SEGMENT )* )? ;
protected PATH_ROOTLESS : SEGMENT_NZ ( SLASH SEGMENT )* ;
protected PATH_EMPTY    : ;
protected SEGMENT       : ( PCHAR )* ;
protected SEGMENT_NZ    : ( PCHAR )+ ;
protected PCHAR         : SUB_DELIMS | PCT_ENCODED | ':' | '@' | UNRESERVED ;
protected QUERY         : ( SLASH | '?' | PCHAR )* ;
protected FRAGMENT      : ( SLASH | '?' | PCHAR )* ;

protected PCT_ENCODED
    :   '%' HEXDIG HEXDIG
        { std::string t = $getText; $setText(UpperAscii(t)); }
    ;

protected HEXDIG        : '0'..'9' | 'A'..'F' | 'a'..'f' ;
protected UNRESERVED    : ' ' | '-' | '.' | DIGIT | '_' | '~' | ALPHA_EXT ;
protected ALPHA_EXT     : ALPHA | NON_ASCII ;
protected NON_ASCII     : '\u0080'..'\u00FF' ;
protected ALPHA         : 'A'..'Z' | 'a'..'z' ;
protected DIGIT         : '0'..'9' ;
protected SUB_DELIMS    : '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' ;
protected SLASH         : '/' | '\\' ;
