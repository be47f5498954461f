/*
 * Runs one second of sound through a filter graph, using only the functions that filterLibrary
 * hands out for the graph, to show that they are loaded and work together. The graph is built,
 * configured, fed, drained and freed in that order.
 */
#include "filter_library.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

namespace cliptail {
namespace {

TEST(FilterLibrary, IsLoadedOnceAndFiltersASound) {
  const FilterLibrary* filters = filterLibrary();
  ASSERT_NE(filters, nullptr);
  EXPECT_EQ(filterLibrary(), filters);
  // A second of silence through a tempo of 2 comes out half as long.
  AVFilterGraph* graph = filters->graphAlloc();
  ASSERT_NE(graph, nullptr);
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  ASSERT_GE(filters->createFilter(&source, filters->getByName("abuffer"), "in",
                                  "time_base=1/48000:sample_rate=48000:sample_fmt=flt:"
                                  "channel_layout=mono",
                                  nullptr, graph),
            0);
  ASSERT_GE(filters->createFilter(&sink, filters->getByName("abuffersink"), "out", nullptr, nullptr,
                                  graph),
            0);
  // These lists are named from the side of the graph that already exists: its open output is the
  // source, which feeds the parsed chain's input "in", and its open input is the sink.
  AVFilterInOut* outputs = filters->inoutAlloc();
  AVFilterInOut* inputs = filters->inoutAlloc();
  // The list owns its name and frees it with FFmpeg's allocator, so a string literal would not do.
  outputs->name = av_strdup("in");
  outputs->filter_ctx = source;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = sink;
  EXPECT_GE(filters->parse(graph, "atempo=2", &inputs, &outputs, nullptr), 0);
  filters->inoutFree(&inputs);
  filters->inoutFree(&outputs);
  ASSERT_GE(filters->config(graph, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_SAMPLE_FMT_FLT;
  frame->sample_rate = 48000;
  frame->nb_samples = 48000;
  av_channel_layout_default(&frame->ch_layout, 1);
  ASSERT_GE(av_frame_get_buffer(frame, 0), 0);
  av_samples_set_silence(frame->extended_data, 0, 48000, 1, AV_SAMPLE_FMT_FLT);
  frame->pts = 0;
  ASSERT_GE(filters->addFrame(source, frame), 0);
  // A null frame marks the end of the sound, so the tempo filter gives out what it still holds.
  ASSERT_GE(filters->addFrame(source, nullptr), 0);
  int samples = 0;
  while (filters->getFrame(sink, frame) >= 0) {
    samples += frame->nb_samples;
    av_frame_unref(frame);
  }
  // 48000 samples at double tempo make about 24000; the margin of 1200 is 5 percent.
  EXPECT_NEAR(samples, 24000, 1200);
  av_frame_free(&frame);
  filters->graphFree(&graph);
}

}  // namespace
}  // namespace cliptail
