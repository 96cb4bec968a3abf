// For one scope, sections are mapped or, with allowed false, read into a buffer as on a file system that
// refuses mappings: the tests run the same cases both ways.
#pragma once
#include "platform/section_file.h"

struct SectionMapping {
    bool saved = map_section_files;
    explicit SectionMapping(bool allowed) { map_section_files = allowed; }
    ~SectionMapping() { map_section_files = saved; }
    SectionMapping(const SectionMapping &) = delete;
    SectionMapping &operator=(const SectionMapping &) = delete;
};
