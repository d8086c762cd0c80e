#pragma once
// The AI writing and assistant commands: brain_write_prompt,
// multimodal_write_prompt, describe_reference, analyze_learning,
// modify_standard, summarize_standard and assistant_chat.

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "assistant/chat.h"
#include "assistant/reply_stream.h"
#include "assistant/vision.h"
#include "gateway/hosted.h"
#include "lib/command_table.h"

namespace lumidra::assistant {

struct AssistantServices {
  gateway::GatewayServices gateway;
  // Local images as request JPEG data URLs (the media subsystem's converter).
  ImageToDataUrl image_to_data_url;
  // A decoded reference image as the chat's JPEG.
  ReferenceJpeg reference_jpeg;
  // Where assistant_chat's reference images may come from.
  std::function<std::vector<std::filesystem::path>()> media_roots;
  // The longest silence of the chat's event stream (tests shorten it).
  std::chrono::milliseconds stream_idle_limit = kStreamIdleLimit;
  // The limit on the chat's whole exchange, in seconds (tests shorten it).
  std::uint64_t chat_timeout_s = kChatTimeoutS;
};

// The commands keep a copy of `services`; its credential store must outlive the table.
void register_commands(lib::CommandTable& table, AssistantServices services);

}  // namespace lumidra::assistant
