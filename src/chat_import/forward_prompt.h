// The prompt that hands a chat canvas to an AI agent on the user's machine: the canvas's local
// files by absolute path, the selected Skills, the user's instruction and the rules of the job
// (the chat is untrusted data; the only output is analysis.html). English or Chinese; the
// WeChat wording becomes WhatsApp for WhatsApp canvases (chatCanvasPromptTemplate).
#pragma once

#include <string>

#include "chat_import/chat_records.h"

namespace quarnel::chat_import {

// The eleven values in the order the prompt names them; each is inserted as it is.
struct chatForwardPromptValues {
  std::string canvasName;
  std::string canvasFolder;
  std::string chatFile;      // chat.json
  std::string mergedFile;    // merged-chat.txt
  std::string metadataFile;  // wechat.json or whatsapp.json
  std::string sourceZip;     // source.zip
  std::string extractedDir;  // extracted
  std::string sourcesDir;    // sources
  std::string analysisFile;  // analysis.html
  std::string skillLines;
  std::string instruction;
};

// The template of the language turned to the platform, then filled slot by slot; a "%" in a
// value stays as it is.
std::string chatForwardPrompt(ChatPlatform platform, bool english, const chatForwardPromptValues& values);

// The Skill part without any selected Skill.
inline constexpr const char* kChatForwardNoSkillsEnglish = "- No Skills selected.";
inline constexpr const char* kChatForwardNoSkillsChinese = "- 本次未选中 Skill。";

}  // namespace quarnel::chat_import
