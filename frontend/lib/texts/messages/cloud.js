// English for the program's own messages written in src/cloud, keyed by the exact text the
// program writes. A pair of braces in a key marks a value filled in at run time; the English
// text holds the same pairs in the same order, or numbered ones ({0}, {1}) to reorder them.
export const messages = {
  "action 不能为空": "action must not be empty",
  "appId 不能为空": "appId must not be empty",
  "skillId 不能为空": "skillId must not be empty",
  "云服务响应过大 (超过 {} 字节)": "The cloud service's response is too large (over {} bytes)",
  "云服务暂不可用: ": "The cloud service is unavailable right now: ",
  "云服务未配置: ": "The cloud service is not set up: ",
  "云服务返回了非 JSON 响应: {}{}": "The cloud service answered with something other than JSON: {}{}",
  "应用码不能为空": "The app code must not be empty",
  "本机云服务不属于当前用户，未发送请求": "The cloud service on this computer does not belong to the current user, so the request was not sent",
  "远端网站授权服务不可用，请重试": "The remote site's authorization service is unavailable. Please try again"
};
