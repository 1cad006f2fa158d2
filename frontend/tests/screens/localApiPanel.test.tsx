import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { LocalApiPanel } from "../../src/screens/LocalApiPanel";
import { backendToken } from "../../src/lib/bridge";
import { renderMessage } from "../../src/lib/i18n/message";
import type { Locale } from "../../src/lib/i18n/texts";
import { appStore } from "../../src/store";
import { installFakeHost, removeFakeHost } from "../fakeHost";

const TOKEN = "0f".repeat(32);

// The last toast as drawn in `locale`, with its type.
function lastToast(showToast: ReturnType<typeof vi.fn>, locale: Locale) {
  const [message, type] = showToast.mock.lastCall!;
  return [renderMessage(message, locale), type];
}

afterEach(() => {
  removeFakeHost();
  vi.unstubAllGlobals();
});

describe("local API panel", () => {
  it("shows no token before one is held, then a masked one, and copies the real one", async () => {
    installFakeHost({ get_backend_token: () => TOKEN });
    const writeText = vi.fn(async (_text: string) => {});
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    const showToast = vi.fn();
    appStore.setState({ locale: "fr" });
    render(<LocalApiPanel statusLabel="Moteur prêt" showToast={showToast} onClose={() => {}} />);
    const reading = () => document.querySelector('[data-example="reading"]')!.textContent!;
    expect(reading()).toBe(
      'curl -X POST "http://127.0.0.1:47637/generate_voice" -F "text=Bonjour, ceci est une generation Kiv depuis un workflow local." -F "input_mode=text" -F "style=reading" -F "reading_voice=M2" -F "quality_mode=moyen" --output "/tmp/kiv-output.wav"',
    );

    // The page's first state-changing call fetches the token; the examples follow.
    await act(() => backendToken());
    expect(reading()).toContain('-H "X-Kiv-Token: ••••••••" -F "text=');
    expect(document.body.textContent).not.toContain(TOKEN);

    await act(async () => fireEvent.click(screen.getAllByRole("button", { name: "Copier l’exemple" })[1]));
    expect(writeText).toHaveBeenCalledWith(
      `curl -X POST "http://127.0.0.1:47637/generate_voice" -H "X-Kiv-Token: ${TOKEN}" -F "text=This is an expressive generation from a local AI workflow." -F "input_mode=text" -F "style=expressive" -F "preset_voice=kiv_en_f_04" -F "emotion=happy" --output "/tmp/kiv-expressive.wav"`,
    );
    expect(lastToast(showToast, "fr")).toEqual(["Copié.", "success"]);
  });

  it("reports a refused clipboard", async () => {
    vi.stubGlobal("navigator", {
      ...navigator,
      clipboard: { writeText: async () => Promise.reject(new Error("denied")) },
    });
    const showToast = vi.fn();
    appStore.setState({ locale: "en" });
    render(<LocalApiPanel statusLabel="Engine ready" showToast={showToast} onClose={() => {}} />);
    await act(async () => fireEvent.click(screen.getAllByRole("button", { name: "Copy" })[0]));
    expect(lastToast(showToast, "en")).toEqual(["Unable to copy.", "error"]);
  });
});
