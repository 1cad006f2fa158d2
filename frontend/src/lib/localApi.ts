// The command-line examples of the local API panel: one line each, the address
// and every option value in double quotes.
import { BACKEND_URL } from "./bridge";

export const MASKED_TOKEN = "••••••••";

function curl(token: string | null, fields: string[], output: string): string {
  const pieces = ["curl", "-X", "POST", `"${BACKEND_URL}/generate_voice"`];
  if (token) pieces.push("-H", `"X-Kiv-Token: ${token}"`);
  for (const field of fields) pieces.push("-F", `"${field}"`);
  pieces.push("--output", `"${output}"`);
  return pieces.join(" ");
}

export function readingExample(text: string, token: string | null): string {
  return curl(
    token,
    [`text=${text}`, "input_mode=text", "style=reading", "reading_voice=M2", "quality_mode=moyen"],
    "/tmp/kiv-output.wav",
  );
}

export function expressiveExample(text: string, token: string | null): string {
  return curl(
    token,
    [`text=${text}`, "input_mode=text", "style=expressive", "preset_voice=kiv_en_f_04", "emotion=happy"],
    "/tmp/kiv-expressive.wav",
  );
}
