// The input's chapters and tags, copied to the output.
#include "lumisect/media/remuxer.h"

#include "lumisect/media/default_encoders.h"

namespace lumisect::host {

// Entries are deep-copied, so nothing in the output context points into the input's memory. Each
// chapter keeps its own time base, so start and end need no rescaling.
void Remuxer::CopyTagsAndChapters() {
    av_dict_copy(&m_out->metadata, m_in->metadata, 0);
    for (unsigned i = 0; i < m_in->nb_chapters; ++i) {
        const AVChapter* in = m_in->chapters[i];
        auto* out = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (!out)
            throw ToolError("out of memory: chapter");
        out->id = in->id;
        out->time_base = in->time_base;
        out->start = in->start;
        out->end = in->end;
        av_dict_copy(&out->metadata, in->metadata, 0);
        // On failure this variant leaves both the array and the new chapter as they were, so the
        // chapter and its tags are still ours to free here.
        if (av_dynarray_add_nofree(&m_out->chapters, reinterpret_cast<int*>(&m_out->nb_chapters),
                                   out) < 0) {
            av_dict_free(&out->metadata);
            av_free(out);
            throw ToolError("out of memory: chapter");
        }
    }
}

// The MP4 family has no stream titles; a track's handler name is what its
// players show in their place.
void Remuxer::KeepStreamTitles() {
    if (!IsMp4Family(*m_ofmt))
        return;
    std::string moved;
    int count = 0;
    for (unsigned i = 0; i < m_in->nb_streams; ++i) {
        // Input and output are matched by input index; an entry with a null st has no title to
        // move.
        AVStream* st = m_streams[i].st;
        const AVDictionaryEntry* title =
            st ? av_dict_get(st->metadata, "title", nullptr, 0) : nullptr;
        if (!title || !*title->value)
            continue;
        // Flags of 0 replace a handler name that is already set.
        av_dict_set(&st->metadata, "handler_name", title->value, 0);
        moved += (moved.empty() ? "" : ", ") + std::to_string(i);
        ++count;
    }
    // Titles on streams 1 and 2 give one notice, reading "streams 1, 2".
    if (!moved.empty())
        Notice((count == 1 ? "the title of stream " + moved + " goes in as its handler name"
                           : "the titles of streams " + moved + " go in as their handler names") +
               ": the " + std::string(m_ofmt->name) + " container has no stream titles");
}

} // namespace lumisect::host
