import { act, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { ToastView } from "../../src/components/ToastView";
import { msg } from "../../src/lib/i18n/message";
import { appStore } from "../../src/store";

beforeEach(() => localStorage.clear());

describe("language of the page", () => {
  it("redraws a toast kept as a key in the language chosen after it was shown, and keeps the choice", () => {
    appStore.setState({ locale: "fr" });
    render(<ToastView toast={{ id: 1, message: msg("app.audioReady"), type: "success" }} />);
    expect(screen.getByRole("status").textContent).toBe("Audio complet prêt !");
    expect(localStorage.getItem("kiv.locale")).toBeNull();
    act(() => appStore.getState().chooseLocale("en"));
    expect(screen.getByRole("status").textContent).toBe("Full audio ready!");
    expect(localStorage.getItem("kiv.locale")).toBe("en");
  });
});
