// The one audio player of the direct result. A new result URL gets a new
// player (the previous one paused); its end and pause events report that
// playback stopped. Released players report nothing more.
export type AudioFactory = (url: string) => HTMLAudioElement;

export class ResultPlayer {
  private audio: HTMLAudioElement | null = null;
  private url = "";

  constructor(private readonly makeAudio: AudioFactory = (url) => new Audio(url)) {}

  // Starts playing `url`; answers false (after `onStop`) when the player refuses.
  async start(url: string, onStop: () => void): Promise<boolean> {
    if (!this.audio || this.url !== url) {
      this.release();
      const audio = this.makeAudio(url);
      const stopped = () => {
        if (this.audio === audio) onStop();
      };
      audio.addEventListener("ended", stopped);
      audio.addEventListener("pause", stopped);
      this.audio = audio;
      this.url = url;
    }
    try {
      await this.audio.play();
      return true;
    } catch (error) {
      console.error("Audio playback error:", error);
      onStop();
      return false;
    }
  }

  pause(): void {
    this.audio?.pause();
  }

  // Pauses and forgets the player (the result was replaced or cleared).
  release(): void {
    const audio = this.audio;
    this.audio = null;
    this.url = "";
    audio?.pause();
  }
}

export const resultPlayer = new ResultPlayer();
