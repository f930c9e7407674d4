// The input's chapters and tags, copied to the output.
#include "lumisect/media/remuxer.h"

namespace lumisect::host {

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
        if (av_dynarray_add_nofree(&m_out->chapters, reinterpret_cast<int*>(&m_out->nb_chapters),
                                   out) < 0) {
            av_dict_free(&out->metadata);
            av_free(out);
            throw ToolError("out of memory: chapter");
        }
    }
}

} // namespace lumisect::host
