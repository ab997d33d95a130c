// Drives the local API with the official openai package. Usage:
//   node client.mjs BASE_URL TOKEN STEP...
// STEP is "models", "chat:MODEL:PROMPT", "stream:MODEL:PROMPT" (the same chat asked for as a
// stream; its result is {"text": the chunks' content joined, "chunks", "finishReason"}) or
// "infer:MODEL:TEXT". One JSON line per step on standard output: {"step", "ok", "result"} or
// {"step", "ok": false, "status", "error"}.
import OpenAI from "openai";

const [base, token, ...steps] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: token, maxRetries: 0, timeout: 120000 });

for (const step of steps) {
  const [kind, model, ...rest] = step.split(":");
  const text = rest.join(":");
  try {
    let result;
    if (kind === "models") {
      const page = await client.models.list();
      result = page.data;
    } else if (kind === "chat") {
      result = await client.chat.completions.create({
        model,
        messages: [{ role: "system", content: "Be brief." }, { role: "user", content: text }],
        max_tokens: 16,
      });
    } else if (kind === "stream") {
      const stream = await client.chat.completions.create({
        model,
        messages: [{ role: "system", content: "Be brief." }, { role: "user", content: text }],
        max_tokens: 16,
        stream: true,
      });
      result = { text: "", chunks: 0, finishReason: null };
      for await (const chunk of stream) {
        result.chunks += 1;
        const choice = chunk.choices[0];
        result.text += choice?.delta?.content ?? "";
        if (choice?.finish_reason) result.finishReason = choice.finish_reason;
      }
    } else if (kind === "infer") {
      result = await client.post(`${base}/infer`, { body: { model, text } });
    } else {
      throw new Error(`unknown step ${kind}`);
    }
    console.log(JSON.stringify({ step: kind, ok: true, result }));
  } catch (e) {
    console.log(JSON.stringify({ step: kind, ok: false, status: e.status ?? null, error: e.error ?? String(e) }));
  }
}
