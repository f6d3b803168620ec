// docs/reference.md has an entry for every export: a "## <name>" heading for
// each name of VORLAN_EXPORT_LIST, read through the macro itself so that a
// new export without an entry fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <vorlan/vorlan.h>

namespace {

#define VORLAN_EXPORT_NAME(result, name, params) #name,
const char *const kExports[] = {VORLAN_EXPORT_LIST(VORLAN_EXPORT_NAME)};
#undef VORLAN_EXPORT_NAME

// The "## " headings of the file, without trailing blanks.
std::set<std::string> Headings(const std::string &path)
{
    std::ifstream f(path);
    std::set<std::string> headings;
    for (std::string line; std::getline(f, line);) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
            line.pop_back();
        if (line.rfind("## ", 0) == 0) headings.insert(line.substr(3));
    }
    return headings;
}

TEST(Reference, EveryExportHasAnEntry)
{
    const std::string path = std::string(VORLAN_SOURCE_DIR) + "/docs/reference.md";
    std::set<std::string> headings = Headings(path);
    ASSERT_FALSE(headings.empty()) << "cannot read " << path;
    std::vector<std::string> missing;
    for (const char *name : kExports)
        if (!headings.count(name)) missing.push_back(name);
    std::ostringstream list;
    for (const std::string &name : missing) list << " " << name;
    EXPECT_TRUE(missing.empty()) << "exports without a \"## name\" entry in docs/reference.md:" << list.str();
}

}  // namespace
