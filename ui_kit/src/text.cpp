/*
 * Turns text with per-section formats into placed rows and runs, then draws them or reads them
 * back as strings. A LayoutJob gathers bytes and sections; layout measures them as glyphs, breaks
 * the glyph list greedily into row spans, then trims for an ellipsis and merges neighbours into
 * runs. A Galley owns its text and formats, and its runs point into them by byte offset and
 * section index, so these must stay unchanged together. Painting looks the fonts up again, so
 * positions hold only while font_for yields fonts with the metrics used at layout.
 */
#include <ui_kit/text.hpp>

#include <algorithm>

#include <ui_kit/fonts.hpp>

namespace ui_kit {

void LayoutJob::append(std::string_view s, float leading_space, TextFormat format) {
  Section sec;
  sec.leading_space = leading_space;
  // The range is taken from the text size before and after the append, so the order matters: with
  // 5 bytes present, adding 3 gives the section 5 to 8.
  sec.begin = static_cast<std::uint32_t>(text.size());
  text.append(s);
  sec.end = static_cast<std::uint32_t>(text.size());
  sec.format = std::move(format);
  sections.push_back(std::move(sec));
}

// The whole string becomes one section on one row, and newlines in it do not end that row.
LayoutJob LayoutJob::single_line(std::string_view s, TextFormat format, float max_width) {
  LayoutJob job;
  job.append(s, 0.0f, std::move(format));
  job.wrap_width = max_width;
  job.max_rows = 1;
  job.break_anywhere = true;
  job.break_on_newline = false;
  return job;
}

// The default row height is the nominal font size, not ascent plus descent; a format's line_height
// overrides it in layout.
float font_row_height(const FontId& font) { return font.size; }

namespace {

// One code point, or a zero-width placeholder for an empty section; begin and end are byte offsets
// into the job's text.
struct Glyph {
  std::uint32_t section;
  std::uint32_t begin, end;
  float advance;
  float leading;  // leading space of its section, for the section's first glyph
  bool newline;
  bool space;
};

// Stored at the same index as its section, so a glyph's section number looks it up directly.
struct SectionMetrics {
  ImFont* font;
  float scale;
  float ascent;
  float height;
  float ellipsis;  // width of "…" in this section's font
};

// Advances are stored at the font's own FontSize, so they are scaled to the requested size: a 20
// px font asked for at 15 has scale 0.75, and an advance of 8 becomes 6.
float glyph_advance(ImFont* f, float scale, unsigned c) {
  return f->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
}

}  // namespace

Galley layout(const LayoutJob& job) {
  Galley out;
  out.text = job.text;
  out.formats.reserve(job.sections.size());
  for (const auto& s : job.sections) out.formats.push_back(s.format);

  // Negative and NaN widths count as zero, while infinity passes through and means no wrapping.
  const float wrap = std::isnan(job.wrap_width) ? 0.0f : std::max(0.0f, job.wrap_width);
  // A one-row layout needs its glyphs only up to the first that overflows the width.
  const bool one_row = job.max_rows == 1;
  float extent = 0.0f;
  bool enough = false;

  // Kept per thread so their capacity is reused between calls. They must be cleared on entry, and
  // layout must not be re-entered on the same thread while it uses them.
  thread_local std::vector<Glyph> glyphs;
  thread_local std::vector<SectionMetrics> metrics;
  glyphs.clear();
  metrics.clear();
  for (std::uint32_t si = 0; si < job.sections.size(); ++si) {
    const auto& sec = job.sections[si];
    ImFont* f = font_for(sec.format.font);
    const float scale = sec.format.font.size / f->FontSize;
    const float row_h = sec.format.line_height.value_or(font_row_height(sec.format.font));
    metrics.push_back({f, scale, f->Ascent * scale, row_h, glyph_advance(f, scale, 0x2026)});
    // Metrics are still pushed for the remaining sections after the early stop, which keeps
    // metrics and sections index-aligned.
    if (enough) continue;
    bool first = true;
    const char* p = job.text.data() + sec.begin;
    const char* end = job.text.data() + sec.end;
    // An empty section has no glyph to carry its leading space, so a zero-width one stands in for
    // it.
    if (p == end && sec.leading_space > 0.0f) {
      glyphs.push_back({si, sec.begin, sec.begin, 0.0f, sec.leading_space, false, false});
      extent += sec.leading_space;
    }
    while (p < end) {
      unsigned c = static_cast<unsigned char>(*p);
      int n = 1;
      if (c >= 0x80) {
        n = ImTextCharFromUtf8(&c, p, end);
        // A decode that consumes nothing still advances one byte, otherwise the loop would never
        // end.
        if (n <= 0) n = 1;
      }
      const auto b = static_cast<std::uint32_t>(p - job.text.data());
      p += n;
      const auto e = static_cast<std::uint32_t>(p - job.text.data());
      Glyph g{si, b, e, 0.0f, first ? sec.leading_space : 0.0f, false, false};
      first = false;
      if (c == '\n') {
        if (job.break_on_newline) {
          g.newline = true;
        } else {
          g.advance = glyph_advance(f, scale, ' ');
          g.space = true;
        }
      } else if (c == '\r') {
        // A carriage return makes no glyph. The byte ranges on either side no longer touch, so a
        // run ends there.
        continue;
      } else {
        g.advance = glyph_advance(f, scale, c);
        g.space = (c == ' ' || c == '\t');
      }
      glyphs.push_back(g);
      extent += g.leading + g.advance;
      // Same overflow test as the row breaker below, tolerance included, so stopping here still
      // leaves it the glyph that proves the overflow.
      if (one_row && !g.space && !g.newline && extent > wrap + 0.001f && glyphs.size() > 1) {
        enough = true;
        break;
      }
    }
  }


  // Greedy line breaking over the glyph list: rows hold [first, last) glyph indices.
  struct RowSpan {
    std::size_t first, last;
    bool elide;
  };
  thread_local std::vector<RowSpan> spans;
  spans.clear();
  std::size_t i = 0;
  const std::size_t n = glyphs.size();
  bool elided = false;
  while (true) {
    const std::size_t row_start = i;
    float x = 0.0f;
    std::size_t last_break = SIZE_MAX;  // index after a space
    bool ended_by_newline = false;
    bool overflow = false;
    for (; i < n; ++i) {
      const Glyph& g = glyphs[i];
      if (g.newline) {
        ended_by_newline = true;
        break;
      }
      const float w = g.leading + g.advance;
      // Every row takes at least one glyph, however narrow the width, so the loop always moves on.
      // Spaces may hang past the edge instead of starting a row, and 0.001 absorbs float rounding
      // when text fits exactly.
      if (x + w > wrap + 0.001f && i > row_start && !g.space) {
        overflow = true;
        break;
      }
      x += w;
      if (g.space) last_break = i + 1;
    }
    // The row being built counts as well, hence the + 1; a max_rows of zero or less means no
    // limit.
    const bool last_allowed = job.max_rows > 0 && static_cast<int>(spans.size()) + 1 >= job.max_rows;
    if (overflow) {
      if (last_allowed) {
        // The span takes all the remaining glyphs. The trimming happens when rows are built; with
        // elide off they stay and run past the width, yet the galley still reports elided.
        spans.push_back({row_start, n, job.elide});
        elided = true;
        break;
      }
      std::size_t cut = i;
      // With advances of 10 and a width of 45, "ab cd" overflows at "d". The last break is index
      // 3, giving "ab " and "cd"; with break_anywhere the cut is at 4, giving "ab c" and "d". A
      // word with no space before it in the row is cut at the overflow either way.
      if (!job.break_anywhere && last_break != SIZE_MAX && last_break > row_start) cut = last_break;
      spans.push_back({row_start, cut, false});
      i = cut;
      continue;
    }
    if (ended_by_newline) {
      if (last_allowed) {
        // More text follows but no row is left for it.
        spans.push_back({row_start, i, job.elide});
        elided = true;
        break;
      }
      spans.push_back({row_start, i, false});
      ++i;  // skip the newline
      continue;
    }
    // Also reached with no glyphs left, so empty text gives one empty row and a trailing newline
    // adds one.
    spans.push_back({row_start, i, false});
    break;
  }

  // Build rows and runs.
  float y = 0.0f;
  float max_w = 0.0f;
  for (const auto& span : spans) {
    Galley::Row row;
    row.top = y;
    row.first_run = static_cast<std::uint32_t>(out.runs.size());
    std::size_t last = span.last;
    float ell_w = 0.0f;
    std::uint32_t ell_section = 0;
    if (span.elide) {
      // The ellipsis takes the format of the last glyph that stays.
      std::size_t keep = span.first;
      float x = 0.0f;
      // Keeps the longest prefix that leaves room for the ellipsis, measured in the candidate
      // glyph's own font. With advances and ellipsis of 10 and a width of 50, four glyphs stay. If
      // none fits, the ellipsis stands alone.
      for (std::size_t k = span.first; k < span.last; ++k) {
        const Glyph& g = glyphs[k];
        const float ew = metrics[g.section].ellipsis;
        if (x + g.leading + g.advance + ew > wrap + 0.001f) break;
        x += g.leading + g.advance;
        keep = k + 1;
      }
      last = keep;
      // Trailing spaces before the ellipsis read as a gap; drop them.
      while (last > span.first && glyphs[last - 1].space) --last;
      ell_section = last > span.first ? glyphs[last - 1].section
                                      : (span.first < glyphs.size() ? glyphs[span.first].section : 0);
      if (!metrics.empty()) ell_w = metrics[ell_section].ellipsis;
    }
    float x = 0.0f;
    float ascent = 0.0f, height = 0.0f;
    for (std::size_t k = span.first; k < last; ++k) {
      const Glyph& g = glyphs[k];
      x += g.leading;
      const auto& m = metrics[g.section];
      ascent = std::max(ascent, m.ascent);
      height = std::max(height, m.height);
      // A run grows only within its row and section, over adjoining bytes and with no leading
      // space between. The first_run test stops a new row from extending the previous row's last
      // run.
      if (!out.runs.empty() && out.runs.size() > row.first_run && out.runs.back().section == g.section &&
          !out.runs.back().ellipsis && out.runs.back().end == g.begin && g.leading == 0.0f) {
        out.runs.back().end = g.end;
        out.runs.back().width += g.advance;
      } else {
        out.runs.push_back({g.section, g.begin, g.end, false, x, g.advance});
      }
      x += g.advance;
    }
    if (span.elide && !metrics.empty()) {
      out.runs.push_back({ell_section, 0, 0, true, x, ell_w});
      x += ell_w;
      ascent = std::max(ascent, metrics[ell_section].ascent);
      height = std::max(height, metrics[ell_section].height);
    }
    if (height == 0.0f) {
      // An empty row still has the height of its (first) section's font.
      const std::uint32_t si = span.first < glyphs.size() ? glyphs[span.first].section : 0;
      if (si < metrics.size()) {
        height = metrics[si].height;
        ascent = metrics[si].ascent;
      }
    }
    row.run_count = static_cast<std::uint32_t>(out.runs.size()) - row.first_run;
    row.width = x;
    row.height = height;
    row.ascent = ascent;
    out.rows.push_back(row);
    y += height;
    max_w = std::max(max_w, x);
  }
  out.size = ImVec2(max_w, y);
  out.elided = elided;
  return out;
}

void Galley::paint(const Painter& p, ImVec2 pos, std::optional<Color32> override_color) const {
  for (const auto& row : rows) {
    for (std::uint32_t r = row.first_run; r < row.first_run + row.run_count; ++r) {
      const Run& run = runs[r];
      const TextFormat& fmt = formats[run.section];
      const Color32 colour = override_color.value_or(fmt.color);
      const auto col = to_im_color(colour, p.opacity);
      if (col == 0) continue;
      ImFont* f = font_for(fmt.font);
      const float scale = fmt.font.size / f->FontSize;
      // AddText places text by its top, so smaller fonts are pushed down to share the row's
      // baseline: with a row ascent of 16 and a font ascent of 12, the run starts 4 lower.
      const float y = pos.y + row.top + row.ascent - f->Ascent * scale;
      const ImVec2 at(pos.x + run.x, y);
      if (run.ellipsis) {
        p.list->AddText(f, fmt.font.size, at, col, ELLIPSIS.data(), ELLIPSIS.data() + ELLIPSIS.size());
      } else {
        p.list->AddText(f, fmt.font.size, at, col, text.data() + run.begin, text.data() + run.end);
      }
      if (fmt.underline && run.width > 0.0f) {
        // Snapped to a pixel centre below the baseline so the 1 px line stays crisp: a baseline at
        // 20.3 gives 21.5.
        const float uy = std::floor(pos.y + row.top + row.ascent + 1.0f) + 0.5f;
        p.list->AddLine(ImVec2(at.x, uy), ImVec2(at.x + run.width, uy), col, 1.0f);
      }
    }
  }
}

std::string Galley::row_text(std::size_t row) const {
  std::string s;
  if (row >= rows.size()) return s;
  const Row& r = rows[row];
  for (std::uint32_t k = r.first_run; k < r.first_run + r.run_count; ++k) {
    if (runs[k].ellipsis) {
      s.append(ELLIPSIS);
    } else {
      s.append(text, runs[k].begin, runs[k].end - runs[k].begin);
    }
  }
  return s;
}

// Joins rows with a newline whether they ended at a real one or were wrapped, so the result can
// differ from the source text.
std::string Galley::shown_text() const {
  std::string s;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r) s.push_back('\n');
    s += row_text(r);
  }
  return s;
}

std::shared_ptr<const Galley> layout_text(std::string_view text, const FontId& font, Color32 color,
                                          float max_width) {
  const float w = (std::isnan(max_width) || max_width < 0.0f) ? 0.0f : max_width;
  return std::make_shared<const Galley>(layout(LayoutJob::single_line(text, TextFormat{font, color}, w)));
}

// Works on its own copy of the job. A larger line_height grows the rows but not the ascent, so
// text stays at the row top and offset is the shift that centres it: height 20 with a tallest font
// of 13 gives 3.5, rounded to 4. Fonts taller than the line give 0.
LineHeightLayout layout_with_line_height(LayoutJob job, float line_height) {
  float tallest = 0.0f;
  for (auto& s : job.sections) {
    s.format.line_height = line_height;
    tallest = std::max(tallest, font_row_height(s.format.font));
  }
  LineHeightLayout out;
  out.galley = layout(job);
  out.offset = std::round(std::max(0.0f, (line_height - tallest) / 2.0f));
  return out;
}

}  // namespace ui_kit
