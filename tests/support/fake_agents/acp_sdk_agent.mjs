// An ACP agent written on the published SDK, in the style of its examples: one
// session, and a turn that asks for permission once, streams a text chunk that
// echoes the prompt and the granted option, and reports usage at the end.
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const app = acp
  .agent({ name: "interop-agent" })
  .onRequest(acp.methods.agent.initialize, () => ({ protocolVersion: acp.PROTOCOL_VERSION, agentCapabilities: {} }))
  .onRequest(acp.methods.agent.session.new, () => ({ sessionId: "sdk-session-1" }))
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const asked = await client.request(acp.methods.client.session.requestPermission, {
      sessionId: params.sessionId,
      toolCall: { toolCallId: "call-1", title: "Write hello.txt", kind: "edit", status: "pending" },
      options: [
        { optionId: "deny", name: "Deny", kind: "reject_once" },
        { optionId: "allow", name: "Allow", kind: "allow_once" },
      ],
    });
    const text = params.prompt.map((b) => (b.type === "text" ? b.text : "")).join("");
    await client.notify(acp.methods.client.session.update, {
      sessionId: params.sessionId,
      update: {
        sessionUpdate: "agent_message_chunk",
        content: { type: "text", text: `echo: ${text} (${asked.outcome.optionId})` },
      },
    });
    return { stopReason: "end_turn" };
  });
await app.connect(stream).closed;
