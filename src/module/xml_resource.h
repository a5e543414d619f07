// Named strings of an XML member of the module archive ("resource.xml"):
//
//   <resource><string name="number_of_certificates">2</string>...</resource>
//
// A table loads its document in the user's language when it is first asked, and again only when
// the process-wide resource generation moves (which the resource loaders do once per process).
// Documents and the texts handed out live as long as the table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/sync/mutex.h"
#include "core/types.h"
#include "formats/xml_node.h"

class si_dir;

namespace Common {

class XmlResource : public NonCopyable {
public:
    XmlResource(si_dir* archive, std::string member);

    // The root of the newest document (null when the member is missing or holds no element),
    // loaded first when the generation moved.
    xml_node* GetDocument();

    // The text of the first "string" element whose "name" attribute equals `name` exactly; null
    // when there is none (reported as an assertion). The text lives as long as the table.
    const WChar* GetString(const char* name);

private:
    std::vector<std::unique_ptr<xml_node>> m_documents;
    std::string m_member;
    si_dir* m_archive;
    uint32_t m_generation;
    Mutex m_lock;
};

// A table over `member` of `archive`; null when its first load yields no document.
std::unique_ptr<XmlResource> MakeXmlResource(si_dir* archive, const char* member);

// A named string of the program's "resource.xml", or null.
const WChar* GetResourceString(const char* name);

} // namespace Common
